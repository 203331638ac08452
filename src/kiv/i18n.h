// Message-catalogue shorthands.
#pragma once

#include <libintl.h>

#define _(msgid) gettext(msgid)
// Passes the text through untranslated, for initializers where gettext cannot be called.
#define N_(msgid) msgid

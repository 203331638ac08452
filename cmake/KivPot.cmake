# Extracts the translatable texts of the sources into a template:
#   cmake -DKIV_SOURCE_DIR=... -DOUTPUT=kiv.pot [-DXGETTEXT=...] [-DVERSION=...]
#         [-DBUG_REPORT=...] -P cmake/KivPot.cmake
# `make po-update` runs it for po/kiv.pot; the tests run it to see that po/ is current.
#
# _() translates at once, N_() marks a text that is translated where it is used, and
# ngettext chooses a plural form. A text that goes to one of the message functions, or
# through _() to printf, is a C format, which msgfmt --check then checks in every
# translation; a translated text that is not a format but holds a "%" is marked
# "xgettext:no-c-format" in the source.
if(NOT VERSION)
	set(VERSION 5.0.4)
endif()
if(NOT BUG_REPORT)
	set(BUG_REPORT kiv-bugs@kiv-utils.org)
endif()
if(NOT XGETTEXT)
	find_program(XGETTEXT xgettext REQUIRED)
endif()

#
# The helper scripts (src/scripts) translate with translate, say, error and usage_error
# (common.sh). The last three take printf formats, but xgettext marks no shell text as a
# C format: their texts are marked here, after extraction, so that msgfmt --check
# checks every translation of them.
file(GLOB_RECURSE sources RELATIVE ${KIV_SOURCE_DIR}
	${KIV_SOURCE_DIR}/src/*.cpp ${KIV_SOURCE_DIR}/src/*.h)
list(SORT sources)
file(GLOB scripts RELATIVE ${KIV_SOURCE_DIR}
	${KIV_SOURCE_DIR}/src/scripts/*.in ${KIV_SOURCE_DIR}/src/scripts/*.sh)
list(SORT scripts)

# Runs xgettext with the arguments after what (what it extracts, for the message).
function(xgettext what)
	execute_process(
		COMMAND ${XGETTEXT} --from-code=UTF-8 --add-comments=TRANSLATORS:
			--package-name=kiv --package-version=${VERSION}
			--msgid-bugs-address=${BUG_REPORT}
			"--copyright-holder=The KIV Utils authors" ${ARGN}
		WORKING_DIRECTORY ${KIV_SOURCE_DIR}
		RESULT_VARIABLE result)
	if(NOT result EQUAL 0)
		message(FATAL_ERROR "xgettext failed on ${what}")
	endif()
endfunction()

xgettext("the programs" --language=C++
	--keyword=_ --keyword=N_ --keyword=ngettext:1,2
	--flag=_:1:pass-c-format --flag=ngettext:1:pass-c-format
	--flag=ngettext:2:pass-c-format
	--flag=message:2:c-format --flag=message_warning:1:c-format
	--flag=message_error:1:c-format --flag=message_fatal:1:c-format
	-o ${OUTPUT} ${sources})

set(shell_pot ${OUTPUT}.scripts)
set(plain_pot ${OUTPUT}.plain)
xgettext("the scripts' formats" --language=Shell
	--keyword --keyword=say --keyword=error --keyword=usage_error -o ${shell_pot} ${scripts})
xgettext("the scripts' other texts" --language=Shell --keyword --keyword=translate
	-o ${plain_pot} ${scripts})
# Entry by entry (they are separated by empty lines, and the list separator ";" is put
# aside meanwhile): one without flags gets "#, c-format" before its msgid, which leaves
# out the header ("#, fuzzy"), whose charset is the one the sources are written in.
file(READ ${shell_pot} text)
string(REPLACE "charset=CHARSET" "charset=UTF-8" text "${text}")
string(ASCII 1 entry_end)
string(ASCII 2 semicolon)
string(REPLACE "\n\n" "${entry_end}" text "${text}")
string(REPLACE ";" "${semicolon}" text "${text}")
string(REPLACE "${entry_end}" ";" entries "${text}")
set(marked "")
foreach(entry IN LISTS entries)
	if(NOT entry MATCHES "(^|\n)#, ")
		string(REGEX REPLACE "(^|\n)msgid " "\\1#, c-format\nmsgid " entry "${entry}")
	endif()
	list(APPEND marked "${entry}")
endforeach()
list(JOIN marked "\n\n" text)
string(REPLACE "${semicolon}" ";" text "${text}")
file(WRITE ${shell_pot} "${text}")

file(READ ${plain_pot} text)
string(REPLACE "charset=CHARSET" "charset=UTF-8" text "${text}")
file(WRITE ${plain_pot} "${text}")

xgettext("the scripts' texts, joining them" --language=PO --join-existing -o ${OUTPUT}
	${shell_pot} ${plain_pot})
file(REMOVE ${shell_pot} ${plain_pot})

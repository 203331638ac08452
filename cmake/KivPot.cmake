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

file(GLOB_RECURSE sources RELATIVE ${KIV_SOURCE_DIR}
	${KIV_SOURCE_DIR}/src/*.cpp ${KIV_SOURCE_DIR}/src/*.h)
list(SORT sources)

execute_process(
	COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --add-comments=TRANSLATORS:
		--keyword=_ --keyword=N_ --keyword=ngettext:1,2
		--flag=_:1:pass-c-format --flag=ngettext:1:pass-c-format
		--flag=ngettext:2:pass-c-format
		--flag=message:2:c-format --flag=message_warning:1:c-format
		--flag=message_error:1:c-format --flag=message_fatal:1:c-format
		--package-name=kiv --package-version=${VERSION}
		--msgid-bugs-address=${BUG_REPORT}
		"--copyright-holder=The KIV Utils authors"
		-o ${OUTPUT} ${sources}
	WORKING_DIRECTORY ${KIV_SOURCE_DIR}
	RESULT_VARIABLE result)
if(NOT result EQUAL 0)
	message(FATAL_ERROR "xgettext failed")
endif()

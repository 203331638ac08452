# What `make install` writes, one call per file, and the `uninstall` target that removes
# exactly that.
#
#   kiv_install_program(kiv)              a target, or a script by its path [RENAME name]
#   kiv_install_link(${CMAKE_INSTALL_BINDIR} unkiv kiv)   DIR/NAME -> TARGET (relative)
#   kiv_install_man(src/kiv/kiv.1)                    into man<section> by the suffix
#   kiv_install_man_link(unkiv.1 kiv.1)               a page name for another page
#   kiv_install_file(README.md ${CMAKE_INSTALL_DOCDIR} [RENAME name])
#   kiv_install_built(target)    a target that makes an installed file: `programs` builds it
#
# Every call adds the installed path (relative to the prefix) to one list. At the end of
# configuring, kiv_install_finish() writes it to install_files.txt, which the tests
# compare with what an install really wrote, and generates uninstall.cmake. Before
# anything is copied, the install records in install_dirs.txt which directories it is
# about to create, so that uninstall removes those again when they are empty and leaves
# every directory that was there before.
#
# The build tree is laid out as the installed one where it matters: the programs, the
# scripts and every link of bin/ are at its top (build/unkiv runs as an installed unkiv
# does), the manual pages and their links in man/man<section> (`man -M build/man unkiv`),
# and each link is made beside the file it names, so that none dangles.

include_guard(GLOBAL)
include(GNUInstallDirs)

set_property(GLOBAL PROPERTY KIV_INSTALLED_FILES "")

# `programs`, what `make` builds: every installed program and everything else that
# make install takes from the build tree, without the test suite.
# Each link below is a target of its own, and make would say "Built target" for each of
# them on every build: the lines of files being built are enough.
set_property(GLOBAL PROPERTY TARGET_MESSAGES OFF)
add_custom_target(programs)
add_custom_target(kiv_links ALL)
add_dependencies(programs kiv_links)

# Makes `programs` build target, which makes something that is installed.
function(kiv_install_built target)
	add_dependencies(programs ${target})
endfunction()

function(_kiv_installed rel)
	set_property(GLOBAL APPEND PROPERTY KIV_INSTALLED_FILES "${rel}")
endfunction()

# Files installed into dir come from build_dir of the build tree: a link into dir is made
# there too.
function(_kiv_installed_from dir build_dir)
	get_property(known GLOBAL PROPERTY KIV_BUILD_PLACE_${dir})
	if(known AND NOT known STREQUAL build_dir)
		message(FATAL_ERROR "${dir}: installed from both ${known} and ${build_dir}")
	endif()
	set_property(GLOBAL PROPERTY KIV_BUILD_PLACE_${dir} ${build_dir})
endfunction()

function(kiv_install_program what)
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "RENAME" "")
	if(TARGET ${what})
		install(TARGETS ${what} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
		kiv_install_built(${what})
		get_target_property(name ${what} OUTPUT_NAME)
		if(NOT name)
			set(name ${what})
		endif()
		get_target_property(build_dir ${what} RUNTIME_OUTPUT_DIRECTORY)
	elseif(arg_RENAME)
		set(name ${arg_RENAME})
		install(PROGRAMS ${what} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name})
		get_filename_component(build_dir ${what} DIRECTORY)
	else()
		get_filename_component(name ${what} NAME)
		install(PROGRAMS ${what} DESTINATION ${CMAKE_INSTALL_BINDIR})
		get_filename_component(build_dir ${what} DIRECTORY)
	endif()
	_kiv_installed_from(${CMAKE_INSTALL_BINDIR} ${build_dir})
	_kiv_installed(${CMAKE_INSTALL_BINDIR}/${name})
endfunction()

# The link is made at build time beside the file it names in the build tree, and
# installed as it is, so that it appears in CMake's install manifest like everything
# else. A stamp says it is made: make would take a link made before its target for a
# missing file.
function(kiv_install_link dir name target)
	get_property(build_dir GLOBAL PROPERTY KIV_BUILD_PLACE_${dir})
	if(NOT build_dir)
		message(FATAL_ERROR "${dir}/${name}: a link is installed after the file it names")
	endif()
	set(link ${build_dir}/${name})
	set(stamp ${CMAKE_BINARY_DIR}/CMakeFiles/kiv_links/${dir}/${name})
	add_custom_command(OUTPUT ${stamp}
		COMMAND ${CMAKE_COMMAND} -E make_directory ${build_dir}
			${CMAKE_BINARY_DIR}/CMakeFiles/kiv_links/${dir}
		COMMAND ${CMAKE_COMMAND} -E create_symlink ${target} ${link}
		COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
		COMMENT "Link ${dir}/${name} -> ${target}" VERBATIM)
	string(MAKE_C_IDENTIFIER "kiv_link_${dir}_${name}" id)
	add_custom_target(${id} DEPENDS ${stamp})
	add_dependencies(kiv_links ${id})
	install(FILES ${link} DESTINATION ${dir})
	_kiv_installed(${dir}/${name})
endfunction()

function(_kiv_man_dir page out)
	string(REGEX MATCH "\\.([1-9])$" suffix ${page})
	if(NOT suffix)
		message(FATAL_ERROR "${page}: a manual page's name ends in its section")
	endif()
	set(${out} ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# The page is copied into the build tree's man/man<section> (unless it was written
# there), and installed from there.
function(kiv_install_man page)
	_kiv_man_dir(${page} dir)
	string(REGEX REPLACE "^.*/" "" section_dir ${dir})
	get_filename_component(name ${page} NAME)
	set(build_dir ${CMAKE_BINARY_DIR}/man/${section_dir})
	if(NOT page STREQUAL "${build_dir}/${name}")
		configure_file(${page} ${build_dir}/${name} COPYONLY)
	endif()
	install(FILES ${build_dir}/${name} DESTINATION ${dir})
	_kiv_installed_from(${dir} ${build_dir})
	_kiv_installed(${dir}/${name})
endfunction()

function(kiv_install_man_link name target)
	_kiv_man_dir(${name} dir)
	kiv_install_link(${dir} ${name} ${target})
endfunction()

function(kiv_install_file file dir)
	cmake_parse_arguments(PARSE_ARGV 2 arg "" "RENAME" "")
	if(arg_RENAME)
		set(name ${arg_RENAME})
		install(FILES ${file} DESTINATION ${dir} RENAME ${name})
	else()
		get_filename_component(name ${file} NAME)
		install(FILES ${file} DESTINATION ${dir})
	endif()
	get_filename_component(build_dir ${file} DIRECTORY)
	string(FIND "${build_dir}/" "${CMAKE_BINARY_DIR}/" at)
	if(at EQUAL 0)
		_kiv_installed_from(${dir} ${build_dir})
	endif()
	_kiv_installed(${dir}/${name})
endfunction()

# The first install rule: include it before any other install() call.
install(CODE "include(\"${CMAKE_BINARY_DIR}/kiv_install_dirs.cmake\")")

function(kiv_install_finish)
	get_property(files GLOBAL PROPERTY KIV_INSTALLED_FILES)
	list(SORT files)
	list(JOIN files "\n" text)
	file(WRITE ${CMAKE_BINARY_DIR}/install_files.txt "${text}\n")

	# Runs at install time, where CMAKE_INSTALL_PREFIX is the prefix of that install.
	file(WRITE ${CMAKE_BINARY_DIR}/kiv_install_dirs.cmake "\
set(_kiv_record \"${CMAKE_BINARY_DIR}/install_dirs.txt\")
set(_kiv_dirs \"\")
if(EXISTS \"\${_kiv_record}\")
	file(STRINGS \"\${_kiv_record}\" _kiv_dirs)
endif()
file(STRINGS \"${CMAKE_BINARY_DIR}/install_files.txt\" _kiv_files)
foreach(_kiv_file IN LISTS _kiv_files)
	get_filename_component(_kiv_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${_kiv_file}\" DIRECTORY)
	while(NOT IS_DIRECTORY \"\${_kiv_dir}\")
		list(APPEND _kiv_dirs \"\${_kiv_dir}\")
		get_filename_component(_kiv_dir \"\${_kiv_dir}\" DIRECTORY)
	endwhile()
endforeach()
list(REMOVE_DUPLICATES _kiv_dirs)
list(JOIN _kiv_dirs \"\\n\" _kiv_text)
file(WRITE \"\${_kiv_record}\" \"\${_kiv_text}\")
")

	configure_file(${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake.in
		${CMAKE_BINARY_DIR}/uninstall.cmake @ONLY)
	add_custom_target(uninstall
		COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/uninstall.cmake
		COMMENT "Removing what make install wrote" VERBATIM)
endfunction()

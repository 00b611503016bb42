# Installs the desktop entry into a scratch prefix, as `make install` does, twice: with
# update-desktop-database on PATH the folder's cache of desktop entries names the entry as the
# handler of zomet: links; with a PATH that lacks it the entry is still installed and the install
# warns that the links are not registered. Run as `cmake -DBUILD_DIR=... -DSCRATCH=... -P`.
cmake_minimum_required(VERSION 3.20)

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/empty-path")

# Installs the desktop entry's component under `prefix` with the environment `env` (KEY=value
# items); sets `output` to what the install printed.
function(install_entry prefix output)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${ARGN}
            "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component desktop_entry
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install into ${prefix} failed (${status}):\n${out}${err}")
  endif()
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_entry prefix)
  set(entry "${prefix}/share/applications/zomet.desktop")
  if(NOT EXISTS "${entry}")
    message(FATAL_ERROR "no desktop entry at ${entry}")
  endif()
  file(READ "${entry}" text)
  if(NOT text MATCHES "\nMimeType=([^\n]*;)?x-scheme-handler/zomet;")
    message(FATAL_ERROR "the desktop entry names no zomet: handler:\n${text}")
  endif()
endfunction()

find_program(UPDATE_DESKTOP_DATABASE update-desktop-database REQUIRED)
get_filename_component(tool_dir "${UPDATE_DESKTOP_DATABASE}" DIRECTORY)

# With the tool on PATH: the cache names the entry for the scheme, and nothing is warned.
install_entry("${SCRATCH}/with" printed "PATH=${tool_dir}")
expect_entry("${SCRATCH}/with")
set(cache "${SCRATCH}/with/share/applications/mimeinfo.cache")
if(NOT EXISTS "${cache}")
  message(FATAL_ERROR "no mimeinfo.cache beside the entry:\n${printed}")
endif()
file(READ "${cache}" text)
if(NOT text MATCHES "\nx-scheme-handler/zomet=zomet.desktop;\n")
  message(FATAL_ERROR "mimeinfo.cache gives the scheme no handler, or another:\n${text}")
endif()
if(printed MATCHES "WARNING")
  message(FATAL_ERROR "an install that registered the scheme warned:\n${printed}")
endif()

# Without it: the entry, no cache, and the warning that says what to run.
install_entry("${SCRATCH}/without" printed "PATH=${SCRATCH}/empty-path")
expect_entry("${SCRATCH}/without")
if(EXISTS "${SCRATCH}/without/share/applications/mimeinfo.cache")
  message(FATAL_ERROR "a cache was written without update-desktop-database")
endif()
string(REGEX REPLACE "[ \n]+" " " printed "${printed}")
string(CONCAT warning "update-desktop-database was not found (Debian: desktop-file-utils), so "
                      "zomet: links are not registered; once it is installed, run "
                      "update-desktop-database ${SCRATCH}/without/share/applications")
string(FIND "${printed}" "${warning}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the install without the tool did not warn:\n${printed}")
endif()
message(STATUS "zomet: links registered with update-desktop-database, and warned of without it")

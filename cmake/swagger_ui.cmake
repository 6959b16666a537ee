# The Swagger UI web distribution that the API viewer serves. Nothing of it is kept in the
# repository: the build packs it from the npm registry (once; the tarball is cached in the build
# tree), checks it against the published integrity, extracts the files the viewer serves and
# assembles them into the program with .incbin, which costs no compile time even for the
# multi-megabyte source maps.
#
# Included from the project: defines monkey_swagger_ui_assets(<target>) and the cache variable
# MONKEY_SWAGGER_UI_DIR (the folder of the extracted files, for tests).
# Run with cmake -P (by the build only): MODE=fetch or MODE=extract.

set(MONKEY_SWAGGER_UI_PACKAGE "swagger-ui-dist@4.11.0")
set(MONKEY_SWAGGER_UI_TARBALL_NAME "swagger-ui-dist-4.11.0.tgz")
set(MONKEY_SWAGGER_UI_INTEGRITY
    "sha512-Jo4oq4Nc7LaTYuvyo1VY3z3OWmGZCzZon8s92auKqpIuVCJo3t1Qih+S+Ph8lS5+ZbvF2ugqWvXk83boXQux1w==")
set(MONKEY_SWAGGER_UI_FILES
    favicon-16x16.png favicon-32x32.png oauth2-redirect.html
    swagger-ui.css swagger-ui.css.map swagger-ui.js swagger-ui.js.map
    swagger-ui-bundle.js swagger-ui-bundle.js.map
    swagger-ui-standalone-preset.js swagger-ui-standalone-preset.js.map)

# Decodes standard base64 into lower-case hex, the form file(SHA512) gives.
function(_monkey_base64_to_hex b64 out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(REGEX REPLACE "=+$" "" b64 "${b64}")
  string(LENGTH "${b64}" n)
  set(bits 0)
  set(nbits 0)
  set(hex "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${b64}" ${i} 1 ch)
    string(FIND "${alphabet}" "${ch}" value)
    if(value LESS 0)
      message(FATAL_ERROR "not base64: ${b64}")
    endif()
    math(EXPR bits "(${bits} << 6) | ${value}")
    math(EXPR nbits "${nbits} + 6")
    if(nbits GREATER_EQUAL 8)
      math(EXPR nbits "${nbits} - 8")
      math(EXPR byte "(${bits} >> ${nbits}) & 255" OUTPUT_FORMAT HEXADECIMAL)
      math(EXPR bits "${bits} & ((1 << ${nbits}) - 1)")
      string(SUBSTRING "${byte}" 2 -1 byte)
      string(LENGTH "${byte}" len)
      if(len EQUAL 1)
        set(byte "0${byte}")
      endif()
      string(APPEND hex "${byte}")
    endif()
  endforeach()
  string(TOLOWER "${hex}" hex)
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

# Sets ok_var to TRUE when `file` matches the "sha512-<base64>" integrity string.
function(_monkey_integrity_ok file integrity ok_var)
  set(${ok_var} FALSE PARENT_SCOPE)
  if(NOT EXISTS "${file}")
    return()
  endif()
  if(NOT integrity MATCHES "^sha512-(.+)$")
    message(FATAL_ERROR "unsupported integrity string: ${integrity}")
  endif()
  _monkey_base64_to_hex("${CMAKE_MATCH_1}" expected)
  file(SHA512 "${file}" actual)
  if(actual STREQUAL expected)
    set(${ok_var} TRUE PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(MODE STREQUAL "fetch")
    # Inputs: TARBALL (where to keep it), NPM (the npm program).
    _monkey_integrity_ok("${TARBALL}" "${MONKEY_SWAGGER_UI_INTEGRITY}" ok)
    if(ok)
      return()
    endif()
    set(work "${TARBALL}.pack")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}")
    # --prefer-offline: npm's cache serves it without the registry when it holds it (a build in
    # a network namespace of its own); the integrity check below holds either way.
    execute_process(COMMAND "${NPM}" pack "${MONKEY_SWAGGER_UI_PACKAGE}" --silent --prefer-offline
                    WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc
                    OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${work}/${MONKEY_SWAGGER_UI_TARBALL_NAME}")
      message(FATAL_ERROR "npm pack ${MONKEY_SWAGGER_UI_PACKAGE} failed (${rc}): ${err}")
    endif()
    _monkey_integrity_ok("${work}/${MONKEY_SWAGGER_UI_TARBALL_NAME}"
                         "${MONKEY_SWAGGER_UI_INTEGRITY}" ok)
    if(NOT ok)
      message(FATAL_ERROR "${MONKEY_SWAGGER_UI_PACKAGE}: the packed tarball does not match "
                          "the integrity ${MONKEY_SWAGGER_UI_INTEGRITY}")
    endif()
    file(RENAME "${work}/${MONKEY_SWAGGER_UI_TARBALL_NAME}" "${TARBALL}")
    file(REMOVE_RECURSE "${work}")
  elseif(MODE STREQUAL "extract")
    # Inputs: TARBALL, DEST (the folder for the served files).
    _monkey_integrity_ok("${TARBALL}" "${MONKEY_SWAGGER_UI_INTEGRITY}" ok)
    if(NOT ok)
      file(REMOVE "${TARBALL}")
      message(FATAL_ERROR "${TARBALL} does not match the integrity "
                          "${MONKEY_SWAGGER_UI_INTEGRITY}; removed it, build again to refetch")
    endif()
    set(work "${DEST}.extract")
    file(REMOVE_RECURSE "${work}")
    set(patterns "")
    foreach(name IN LISTS MONKEY_SWAGGER_UI_FILES)
      list(APPEND patterns "package/${name}")
    endforeach()
    file(ARCHIVE_EXTRACT INPUT "${TARBALL}" DESTINATION "${work}" PATTERNS ${patterns})
    file(MAKE_DIRECTORY "${DEST}")
    foreach(name IN LISTS MONKEY_SWAGGER_UI_FILES)
      if(NOT EXISTS "${work}/package/${name}")
        message(FATAL_ERROR "${TARBALL} has no package/${name}")
      endif()
      file(RENAME "${work}/package/${name}" "${DEST}/${name}")
      # The archive's own dates are from 1985; the build must see the files as new.
      file(TOUCH "${DEST}/${name}")
    endforeach()
    file(REMOVE_RECURSE "${work}")
  else()
    message(FATAL_ERROR "MODE must be fetch or extract")
  endif()
  return()
endif()

include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

set(MONKEY_SWAGGER_UI_DIR "${CMAKE_BINARY_DIR}/swagger-ui/package"
    CACHE INTERNAL "The extracted Swagger UI files")

# Adds the Swagger UI files to `target` and defines apidoc::EmbeddedAssets() in it.
function(monkey_swagger_ui_assets target)
  find_program(MONKEY_NPM npm REQUIRED)
  set(root "${CMAKE_BINARY_DIR}/swagger-ui")
  set(tarball "${root}/${MONKEY_SWAGGER_UI_TARBALL_NAME}")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  set(files "")
  foreach(name IN LISTS MONKEY_SWAGGER_UI_FILES)
    list(APPEND files "${MONKEY_SWAGGER_UI_DIR}/${name}")
  endforeach()

  add_custom_command(
    OUTPUT "${tarball}"
    COMMAND "${CMAKE_COMMAND}" -DMODE=fetch "-DTARBALL=${tarball}" "-DNPM=${MONKEY_NPM}"
            -P "${script}"
    COMMENT "Packing ${MONKEY_SWAGGER_UI_PACKAGE} with npm"
    VERBATIM)
  add_custom_command(
    OUTPUT ${files}
    COMMAND "${CMAKE_COMMAND}" -DMODE=extract "-DTARBALL=${tarball}"
            "-DDEST=${MONKEY_SWAGGER_UI_DIR}" -P "${script}"
    DEPENDS "${tarball}" "${script}"
    COMMENT "Extracting the Swagger UI files"
    VERBATIM)
  add_custom_target(${target}_swagger_ui_files DEPENDS ${files})
  add_dependencies(${target} ${target}_swagger_ui_files)

  monkey_embed_files(${target} HEADER "platform/apidoc/assets.hpp" NAMESPACE apidoc
                     FUNCTION EmbeddedAssets SYMBOL monkey_swagger_ui DIR "${MONKEY_SWAGGER_UI_DIR}"
                     FILES ${MONKEY_SWAGGER_UI_FILES})
endfunction()

# The release pin: a table of each update file's size, BLAKE3 digest and XXH3-128 hash,
# made from the release's own files with b3sum and xxhsum (the digest a publisher checks with
# b3sum, the hash a delta's header gives), remade whenever their bytes change. Included, this
# defines updater_release_pins(); run with -P, it writes the table of the exe NAME:
#   cmake -DRELEASE_DIR=DIR -DTABLE=OUT.cpp -DB3SUM=b3sum -DXXHSUM=xxhsum -DNAMES_HEADER=shared/update_files.h -DEXE=NAME -P release_pins.cmake
# An empty RELEASE_DIR makes the empty table of an unpinned updater.

# The update's file names, read from the one list the code uses.
function(read_update_file_names header out)
  file(STRINGS ${header} lines REGEX "^    \"[^\"]+\",$")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^    \"([^\"]+)\",$" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no file names found in ${header}")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# "{0x06, 0xb0, ...}" for the `digits` hex digits that `command` prints first for `file`.
function(digest_initializer file digits command out)
  # Its stderr is kept from the build's output: xxhsum draws a progress line there.
  execute_process(COMMAND ${command} ${file} OUTPUT_VARIABLE printed ERROR_VARIABLE errors
                  RESULT_VARIABLE failed)
  string(REGEX MATCH "^[0-9a-f]+" hex "${printed}")
  string(LENGTH "${hex}" length)
  if(failed OR NOT length EQUAL digits)
    list(JOIN command " " command)
    message(FATAL_ERROR "${command} ${file}: ${printed}${errors}")
  endif()
  string(REGEX REPLACE "(..)" "0x\\1, " bytes "${hex}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${out} "{${bytes}}" PARENT_SCOPE)
endfunction()

# The table, in a section of its own (shared/pin_table.h), where `updpack pins` reads it
# back from the exe. Written only when it changed, so that an unchanged release links
# nothing anew; the build says which release the exe pins.
function(write_release_pins)
  set(entries "")
  if(RELEASE_DIR)
    read_update_file_names(${NAMES_HEADER} names)
    foreach(name IN LISTS names)
      set(file ${RELEASE_DIR}/${name})
      if(NOT EXISTS ${file} OR IS_DIRECTORY ${file})
        message(FATAL_ERROR "UPDATE_RELEASE_DIR ${RELEASE_DIR} has no file ${name}")
      endif()
      file(SIZE ${file} size)
      if(size GREATER_EQUAL 4294967296)
        message(FATAL_ERROR "${file}: 4 GiB or more; the updater's sizes are 32-bit")
      endif()
      digest_initializer(${file} 32 "${XXHSUM};-H2" xxh3)
      digest_initializer(${file} 64 "${B3SUM};--no-names" blake3)
      string(APPEND entries "    {\"${name}\", ${size}u, ${xxh3}, ${blake3}},\n")
    endforeach()
  endif()
  string(CONCAT table
      "// Made by cmake/release_pins.cmake from the release's files in \"${RELEASE_DIR}\".\n"
      "#include \"source/release_pin.h\"\n#include \"shared/pin_table.h\"\n\n"
      "const ReleasePin releasePins[] __attribute__((section(PIN_TABLE_SECTION))) = {\n"
      "${entries}    {NULL, 0, {0}, {0}},\n};\n")
  set(old "")
  if(EXISTS ${TABLE})
    file(READ ${TABLE} old)
  endif()
  set(state "unchanged")
  if(NOT old STREQUAL table)
    file(WRITE ${TABLE} "${table}")
    set(state "made anew")
  endif()
  if(RELEASE_DIR)
    message(NOTICE "${EXE} pins the release in ${RELEASE_DIR}: its pins ${state}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  write_release_pins()
  return()
endif()

find_program(XXHSUM xxhsum)
find_program(B3SUM b3sum)

# Compiles into `target` the pin table of the release's files in `dir` (none when empty).
# A folder that lacks one of the files stops the configure, naming what is missing; the
# files are configure inputs too, so that one removed later brings the same message.
function(updater_release_pins target dir)
  set(header ${CMAKE_SOURCE_DIR}/shared/update_files.h)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}_release_pins.cpp)
  set(files)
  set(comment "Release pins of ${target}: none (unpinned)")
  if(dir)
    if(NOT XXHSUM OR NOT B3SUM)
      message(FATAL_ERROR "b3sum and xxhsum (Debian packages b3sum, xxhash) make the release pins: tools/install-deps.sh")
    endif()
    read_update_file_names(${header} names)
    if(NOT IS_DIRECTORY ${dir})
      list(JOIN names ", " wanted)
      message(FATAL_ERROR "UPDATE_RELEASE_DIR ${dir}: no such folder; it must hold the release's ${wanted}")
    endif()
    set(missing)
    foreach(name IN LISTS names)
      if(NOT EXISTS ${dir}/${name} OR IS_DIRECTORY ${dir}/${name})
        list(APPEND missing ${name})
      endif()
    endforeach()
    if(missing)
      list(JOIN missing ", " missing)
      message(FATAL_ERROR "UPDATE_RELEASE_DIR ${dir} has no file ${missing}")
    endif()
    list(TRANSFORM names PREPEND ${dir}/ OUTPUT_VARIABLE files)
    set(comment "Release pins of ${target}: from ${dir}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header} ${files})
  set(make_table ${CMAKE_COMMAND} -DRELEASE_DIR=${dir} -DTABLE=${table} -DB3SUM=${B3SUM} -DXXHSUM=${XXHSUM}
                 -DNAMES_HEADER=${header} -DEXE=${target} -P ${CMAKE_SOURCE_DIR}/cmake/release_pins.cmake)
  if(dir)
    # Hashed at every build: a file's time says nothing of its bytes (rsync -a, cp -p and
    # unzip give a new file an old one). The table is rewritten only when they changed,
    # and only then is the exe linked anew.
    add_custom_target(${target}_release_pins COMMAND ${make_table} BYPRODUCTS ${table}
                      COMMENT "${comment}" VERBATIM)
    add_dependencies(${target} ${target}_release_pins)
  else()
    add_custom_command(OUTPUT ${table} COMMAND ${make_table}
                       DEPENDS ${header} ${CMAKE_SOURCE_DIR}/cmake/release_pins.cmake
                       COMMENT "${comment}" VERBATIM)
  endif()
  target_sources(${target} PRIVATE ${table})
endfunction()

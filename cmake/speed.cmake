# What makes the program quick to build after an edit and quick to run, in one place:
# CMakeLists.txt declares the targets and what they are made of, and calls the functions below
# for how. Nothing here changes what the program does: a build with or without any of it writes
# the same assembly, byte for byte.
#
# Building. The app command (scripts/app.sh) builds the program before a synth whenever a source
# changed, so an edit costs what the build then compiles:
# - The library is a unity build (CMAKE_UNITY_BUILD, on unless configured off) in three batches
#   (quenzel_fast_library): the sources of a batch are compiled together, which parses the JSON
#   library's header and instantiates the templates they share once rather than once a source,
#   and an edit of one source compiles its batch again, not the whole library. The daily loop of
#   the tests configures it off and compiles one source an edit.
# - Sources generated from other files (the log-retention handler's bytes) are compiled on their
#   own, outside the unity build: an edit of the handler compiles a source of a few lines and
#   links.
# - The entry (quenzel_fast_entry) is not optimised (it declares the stack and runs once a synth
#   for microseconds) and takes the JSON library's header and the standard library's precompiled:
#   an edit of it compiles in a few seconds. The library's own headers stay out of the
#   precompiled header, so that an edit of one compiles the entry again, not the header too. Its object then holds unoptimised copies of the inline
#   and template functions it uses, and the linker keeps the first copy it meets: the libraries
#   come first on its link line (whole), so that the program runs their optimised copies.
# - lld, where it is installed, links the static program in a third of GNU ld's time.
#
# Running (quenzel_fast_program):
# - The program is linked statically, C library included: a synth of a small archive spent a
#   fifth of its time in the dynamic loader. The linker warns that ICU's dlopen needs the
#   matching C library at run time; ICU calls it only to load plugins, which this program never
#   configures. Not under the sanitizers, whose runtimes are shared libraries.
# - lld places the functions a synth runs side by side, in the order it first runs them
#   (cmake/hot-symbols.txt, written by scripts/hot-symbols.sh): the run touches far fewer pages
#   of code, and a synth of a small archive with its assets already staged takes about a sixth
#   less time. The library's functions are compiled into sections of their own for it; those of
#   the C and C++ libraries already are. A function the list does not name is placed after those
#   it does. The list names the functions of one build: GCC's, optimised, the library in its
#   unity batches. Another build names some functions otherwise (a copy a batch inlines, a clone
#   for constant arguments) and keeps the linker's own order. The tests check that every name in
#   the list is a function of the program it was applied to (tests/hot_symbols_test.cc).

if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON CACHE BOOL "Compile the library's sources together (cmake/speed.cmake)")
endif()

find_program(QUENZEL_LLD NAMES ld.lld)
if(QUENZEL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The library's batches of its unity build, each compiled in one compiler run: a source goes to
# the first batch whose pattern its path (below the checkout) matches, by the library's layers
# (README, "Layout"): the services, the tree with its resources and root, and the text, JSON,
# files and assets below them. An edit of a source compiles its batch again (about a third of
# the library); each batch more costs a build from nothing about a tenth more, as each parses
# the JSON library's header and instantiates the templates they share again.
set(QUENZEL_LIBRARY_BATCHES
  "services ^synth/[^/]+/"
  "tree ^synth/(construct|settings|tags|logical_id|cfn|stack|asset|assembly|app)[.]cc$"
  "base ^synth/")

# The library `target`, in the batches above; a source that is none of them (one generated from
# other files, like the handler's bytes) is compiled on its own.
function(quenzel_fast_library target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
    foreach(batch IN LISTS QUENZEL_LIBRARY_BATCHES)
      string(REGEX MATCH "^([a-z]+) (.*)$" batch "${batch}")
      set(name ${CMAKE_MATCH_1})
      if(relative MATCHES "${CMAKE_MATCH_2}")
        set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${name})
        break()
      endif()
    endforeach()
  endforeach()
endfunction()

# The entry's executable `target`, precompiling `HEADERS` (or taking the precompiled header of
# `REUSE_FROM`, another entry), unoptimised, linked with `LIBRARIES` first and whole.
function(quenzel_fast_entry target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "REUSE_FROM" "HEADERS;LIBRARIES")
  if(arg_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${arg_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${arg_HEADERS})
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O0>)
  if(arg_LIBRARIES)
    set(whole "")
    foreach(library IN LISTS arg_LIBRARIES)
      list(APPEND whole $<TARGET_FILE:${library}>)
    endforeach()
    target_link_options(${target} PRIVATE "LINKER:--whole-archive" ${whole} "LINKER:--no-whole-archive")
  endif()
endfunction()

# The program `target` that the toolkit runs, built from `LIBRARIES`: static, its hot functions
# side by side. Sets QUENZEL_HOT_SYMBOLS to the list it was given, or to nothing.
function(quenzel_fast_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES")
  set(QUENZEL_HOT_SYMBOLS "" PARENT_SCOPE)
  if(QUENZEL_SANITIZE OR QUENZEL_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static)
  set(list ${CMAKE_SOURCE_DIR}/cmake/hot-symbols.txt)
  if(QUENZEL_LLD AND EXISTS ${list})
    foreach(library IN LISTS arg_LIBRARIES)
      target_compile_options(${library} PRIVATE -ffunction-sections)
    endforeach()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_UNITY_BUILD)
      target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${list}" "LINKER:--no-warn-symbol-ordering")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
      set(QUENZEL_HOT_SYMBOLS ${list} PARENT_SCOPE)
    endif()
  endif()
endfunction()

# pelorin.h and the compilers a host might use. Run as
#   cmake -DHEADER_DIR=... -DHOST=host.cpp -DGXX=... -DMINGW_GXX=... -DCLANGXX=...
#         -P test.cmake
# Each case compiles HOST (syntax only) with one compiler and its flags. A
# host the library can serve compiles cleanly; any other fails, and the first
# error it is shown is the header's own sentence, which says what to use
# instead. Each case's compiler must exist here (scripts/install-deps.sh
# installs them all, libc++ with its headers among them).
cmake_minimum_required(VERSION 3.25)
foreach(var HEADER_DIR HOST GXX MINGW_GXX CLANGXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

# name | compiler | flags (comma-separated) | what the first error says, or
# "compiles"
set(cases
  "g++|GXX|-std=c++17|compiles"
  "g++ C++20|GXX|-std=c++20|compiles"
  "g++, the older libstdc++ string|GXX|-D_GLIBCXX_USE_CXX11_ABI=0|not the older one that _GLIBCXX_USE_CXX11_ABI=0 selects"
  "mingw-w64 g++|MINGW_GXX|-std=c++17|compiles"
  "mingw-w64 g++, the older libstdc++ string|MINGW_GXX|-D_GLIBCXX_USE_CXX11_ABI=0|not the older one that _GLIBCXX_USE_CXX11_ABI=0 selects"
  "mingw-w64 g++ with setjmp/longjmp exceptions|MINGW_GXX|-D__USING_SJLJ_EXCEPTIONS__|which a toolchain with setjmp/longjmp exceptions cannot catch"
  "clang++ with libstdc++|CLANGXX|-std=c++17|compiles"
  "clang++ in GNU mode with _MSC_VER set|CLANGXX|-fms-compatibility,-fmsc-version=1930|compiles"
  "clang++ with libc++|CLANGXX|-stdlib=libc++|which libc++ lays out another way"
  "clang++ as MSVC|CLANGXX|--target=x86_64-pc-windows-msvc|MSVC and clang-cl cannot call PELORIN.DLL"
  "clang++ for 32-bit Windows|CLANGXX|--target=i686-w64-mingw32|PELORIN.DLL is a 64-bit library")

set(faults "")
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 compiler_var)
  list(GET fields 2 flags)
  list(GET fields 3 expected)
  string(REPLACE "," ";" flags "${flags}")
  set(compiler ${${compiler_var}})
  if(NOT compiler OR NOT EXISTS "${compiler}")
    list(APPEND faults "${name}: compiler ${compiler_var} not found")
    continue()
  endif()
  execute_process(COMMAND ${compiler} ${flags} -fsyntax-only -I${HEADER_DIR} ${HOST}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCH "[^\n]*error[^\n]*" first_error "${out}")
  if(expected STREQUAL "compiles")
    if(NOT rc EQUAL 0)
      list(APPEND faults "${name}: does not compile:\n${out}")
    else()
      message(STATUS "${name}: compiles")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND faults "${name}: compiles, but the library cannot serve it")
  else()
    string(FIND "${first_error}" "pelorin.h: " at_header)
    string(FIND "${first_error}" "${expected}" at_sentence)
    if(at_header EQUAL -1 OR at_sentence EQUAL -1)
      list(APPEND faults "${name}: the first error is not the header's sentence:\n${out}")
    else()
      message(STATUS "${name}: ${first_error}")
    endif()
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()

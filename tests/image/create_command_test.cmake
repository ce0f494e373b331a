# `pelorin create` as a user runs it: relative paths, quiet off a terminal,
# an existing image extended, a failure with its code and text, and with
# --verbose every failure line of the chain, innermost first; a failure on an
# entry names it without --verbose.
#   cmake -DPELORIN=path -DWORK=dir -P create_command_test.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tree/docs ${WORK}/images)
file(WRITE ${WORK}/tree/docs/readme.txt "hello\n")
file(WRITE ${WORK}/tree/docs/a:b "a Linux name with a colon\n")

function(pelorin expected_rc)
  execute_process(COMMAND ${PELORIN} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expected_rc)
    message(FATAL_ERROR "pelorin ${ARGN}: exit ${rc}, expected ${expected_rc}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

pelorin(0 create images/a.zarn tree)
if(NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "not on a terminal, create printed:\n${out}${err}")
endif()
pelorin(0 create images/a.zarn tree --image-root /second/copy/)
pelorin(0 ls images/a.zarn second/copy/docs)
if(NOT out MATCHES "readme.txt")
  message(FATAL_ERROR "the extended image lacks second/copy/docs/readme.txt:\n${out}")
endif()
# --image-root takes names as ls and cat do, and names itself when it
# cannot be one.
pelorin(0 create images/a.zarn tree --image-root "third//a:b")
pelorin(0 cat images/a.zarn third/a:b/docs/readme.txt)
if(NOT out STREQUAL "hello\n")
  message(FATAL_ERROR "third/a:b/docs/readme.txt reads back as [${out}]")
endif()
foreach(root ".." "../x" "a/./b")
  pelorin(1 create images/a.zarn tree --image-root ${root})
  if(NOT err STREQUAL "pelorin: create images/a.zarn: --image-root ${root}: 0x8007007B The filename, directory name, or volume label syntax is incorrect.\n")
    message(FATAL_ERROR "--image-root ${root} is not named:\n${err}")
  endif()
endforeach()
pelorin(0 cat images/a.zarn docs/readme.txt)
if(NOT out STREQUAL "hello\n")
  message(FATAL_ERROR "docs/readme.txt reads back as [${out}]")
endif()
pelorin(0 cat images/a.zarn docs/a:b)
if(NOT out STREQUAL "a Linux name with a colon\n")
  message(FATAL_ERROR "docs/a:b reads back as [${out}]")
endif()
pelorin(0 ls images/a.zarn docs)
if(NOT out STREQUAL "a:b\nreadme.txt\n")
  message(FATAL_ERROR "ls gives other names than the tree's:\n${out}")
endif()

# An image reached through a link is the file it links to, with its data
# beside it: it reads, and it is extended in its own folder.
file(MAKE_DIRECTORY ${WORK}/elsewhere)
file(CREATE_LINK ../images/a.zarn ${WORK}/elsewhere/link.zarn SYMBOLIC)
pelorin(0 cat elsewhere/link.zarn docs/readme.txt)
if(NOT out STREQUAL "hello\n")
  message(FATAL_ERROR "docs/readme.txt through a link reads back as [${out}]")
endif()
pelorin(0 create elsewhere/link.zarn tree --image-root linked)
pelorin(0 ls images/a.zarn linked/docs)
if(NOT out MATCHES "readme.txt" OR NOT IS_SYMLINK ${WORK}/elsewhere/link.zarn
   OR EXISTS ${WORK}/elsewhere/zarnfs.data)
  message(FATAL_ERROR "a build through a link did not extend the image it links to:\n${out}")
endif()

pelorin(1 create images/b.zarn missing)
if(NOT err MATCHES "0x80070003 [^\n]+")
  message(FATAL_ERROR "a failure without its code and text:\n${err}")
endif()
if(err MATCHES "FindFirstFile failed")
  message(FATAL_ERROR "failure lines without --verbose:\n${err}")
endif()
if(EXISTS ${WORK}/images/b.zarn)
  message(FATAL_ERROR "a failed build left an image")
endif()
# The first build of a folder that fails takes the data folder it made away.
file(MAKE_DIRECTORY ${WORK}/fresh)
pelorin(1 create fresh/b.zarn missing)
if(EXISTS ${WORK}/fresh/zarnfs.data)
  message(FATAL_ERROR "a failed first build left its data folder")
endif()

# A source that is not there, or not a directory, is named.
pelorin(1 create images/b.zarn missing)
if(NOT err STREQUAL "pelorin: create images/b.zarn: missing: 0x80070003 The system cannot find the path specified.\n")
  message(FATAL_ERROR "a missing source is not named:\n${err}")
endif()
pelorin(1 create images/b.zarn tree/docs/readme.txt)
if(NOT err STREQUAL "pelorin: create images/b.zarn: tree/docs/readme.txt: 0x8007010B The directory name is invalid.\n")
  message(FATAL_ERROR "a source that is a file is not named:\n${err}")
endif()

pelorin(1 create --verbose images/b.zarn missing)
string(FIND "${err}" "FindFirstFile failed" walk)
string(FIND "${err}" "image_build.cpp" build)
string(FIND "${err}" "pelorin: create" summary)
if(walk LESS 0 OR build LESS walk OR summary LESS build)
  message(FATAL_ERROR "--verbose did not print the chain in order:\n${err}")
endif()

# An entry the user may not read, as another user than root: the failure
# names it in its Linux form, without --verbose.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(SETPRIV setpriv)
if(uid STREQUAL "0" AND SETPRIV)
  file(MAKE_DIRECTORY ${WORK}/locked/sub)
  file(WRITE ${WORK}/locked/sub/secret "no\n")
  execute_process(COMMAND chmod 000 ${WORK}/locked/sub/secret)
  # Images of their own: root's data folder in images/ is not theirs to write.
  file(MAKE_DIRECTORY ${WORK}/theirs)
  execute_process(COMMAND chmod 777 ${WORK} ${WORK}/theirs)
  function(as_nobody expected_err)
    execute_process(COMMAND ${SETPRIV} --reuid=65534 --regid=65534 --clear-groups ${PELORIN} ${ARGN}
                    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 1 OR NOT err STREQUAL "${expected_err}\n")
      message(FATAL_ERROR "pelorin ${ARGN} as nobody: exit ${rc}, expected 1 and\n${expected_err}\ngot:\n${err}")
    endif()
  endfunction()
  as_nobody("pelorin: create theirs/c.zarn: locked/sub/secret: 0x80070005 Access is denied."
            create theirs/c.zarn locked)
  # A directory that cannot be listed is named too.
  file(MAKE_DIRECTORY ${WORK}/unlisted/sub/inner)
  execute_process(COMMAND chmod 700 ${WORK}/unlisted/sub)
  as_nobody("pelorin: create theirs/d.zarn: unlisted/sub: 0x80070005 Access is denied."
            create theirs/d.zarn unlisted)
  # An image folder the user may not write to is the image's failure, not
  # that of the first file whose data would have gone there.
  file(MAKE_DIRECTORY ${WORK}/readonly)
  execute_process(COMMAND chmod 555 ${WORK}/readonly)
  as_nobody("pelorin: create readonly/e.zarn: 0x80070005 Access is denied."
            create readonly/e.zarn tree)
  # A reader that may only read the folder reads.
  execute_process(COMMAND ${SETPRIV} --reuid=65534 --regid=65534 --clear-groups ${PELORIN} verify images/a.zarn
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "verify as nobody: exit ${rc}\n${out}${err}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK})

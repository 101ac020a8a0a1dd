# The man pages, made with help2man from the tool's own --help: kvqusb.1 for
# the tool and its commands in one, and kvqusb-COMMAND.1 for each command
# that `kvqusb --help` lists. Each page also gets the sections every command
# shares (man/common.h2m) and its own examples (man/COMMAND.h2m). The version
# is the project's, given here, so that nothing of the build tree (the
# library's path that --version shows) reaches a page.
#   cmake -DTOOL=... -DHELP2MAN=... -DVERSION=... -DSOURCE=... -DOUT=... -P make_man_pages.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=KVQUSB_SIMULATE ${TOOL} --help
                OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed: ${result}")
endif()
string(REGEX MATCH "Subcommands:\n(.*)" listing "${help}")
string(REGEX MATCHALL "\n  [a-z]+ " names "\n${CMAKE_MATCH_1}")
set(commands "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  list(APPEND commands ${name})
endforeach()
if(NOT commands)
  message(FATAL_ERROR "no commands in ${TOOL} --help")
endif()

function(make_page page description program extra)
  set(include ${OUT}/${page}.h2m)
  file(READ ${SOURCE}/common.h2m common)
  set(own "")
  if(EXISTS ${SOURCE}/${extra}.h2m)
    file(READ ${SOURCE}/${extra}.h2m own)
  endif()
  set(see "[SEE ALSO]\n.BR kvqusb (1)")
  foreach(c IN LISTS commands)
    string(APPEND see ",\n.BR kvqusb\\-${c} (1)")
  endforeach()
  file(WRITE ${include} "${own}\n${common}\n${see}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=KVQUSB_SIMULATE
            ${HELP2MAN} --no-info --no-discard-stderr --section=1 --version-string=${VERSION}
            "--name=${description}" --include=${include} --output=${OUT}/${page}.1 ${program}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "help2man failed for ${page}: ${result}")
  endif()
  file(REMOVE ${include})
endfunction()

make_page(kvqusb "the KVQ USB A/D data-acquisition card from the command line" ${TOOL} kvqusb)
foreach(c IN LISTS commands)
  # help2man runs a program with --help: a command is the tool with its name first.
  set(wrapper ${OUT}/kvqusb-${c})
  file(WRITE ${wrapper} "#!/bin/sh\nexec \"${TOOL}\" ${c} \"$@\"\n")
  file(CHMOD ${wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  string(REGEX MATCH "\n  ${c} +([^\n]*)" line "${help}")
  set(summary "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "[.]$" "" summary "${summary}")
  make_page(kvqusb-${c} "${summary}" ${wrapper} ${c})
  file(REMOVE ${wrapper})
endforeach()

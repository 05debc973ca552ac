# Writes boot-sim's man page from its own help texts: help2man over `boot-sim --help` and
# `--version`, with every command's --help in a COMMANDS section, so that the page says what the
# binary says.
#   cmake -DBOOT_SIM=<boot-sim> -DHELP2MAN=<help2man> -DOUTPUT=<boot-sim.1> -P man_page.cmake
execute_process(COMMAND "${BOOT_SIM}" --help OUTPUT_VARIABLE top RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "boot-sim --help failed")
endif()

# The commands are the lines "  NAME  text" under "commands:".
string(REGEX MATCH "commands:\n(.*)\n\n" listed "${top}")
string(REGEX MATCHALL "\n  [a-z][a-z-]+ " names "\n${CMAKE_MATCH_1}")
set(section "[COMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" command)
  execute_process(COMMAND "${BOOT_SIM}" ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "boot-sim ${command} --help failed")
  endif()
  # Text as it stands: backslashes and lines starting with a roff control character escaped.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND section ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE "${OUTPUT}.include" "${section}")

execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 --name "simulated measured boots of the TPM 2.0 and board DXE drivers"
                        --include "${OUTPUT}.include" --output "${OUTPUT}" "${BOOT_SIM}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${BOOT_SIM}")
endif()

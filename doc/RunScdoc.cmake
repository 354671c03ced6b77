# Renders one scdoc page: cmake -DSCDOC=... -DINPUT=page.scd -DOUTPUT=page -P RunScdoc.cmake
# (scdoc reads standard input and writes standard output), and with -DGZIP=...
# also OUTPUT.gz, compressed as Debian installs man pages (gzip -9n: no name
# or time stamp, so the same page gives the same bytes).
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc failed on ${INPUT}: ${result}")
endif()
if(GZIP)
  execute_process(COMMAND ${GZIP} -9n -c ${OUTPUT} OUTPUT_FILE ${OUTPUT}.gz RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE ${OUTPUT}.gz)
    message(FATAL_ERROR "gzip failed on ${OUTPUT}: ${result}")
  endif()
endif()

# Runs one libFuzzer target over a copy of its seed corpus for a fixed number of
# iterations; any crash, leak or sanitizer report fails the test.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB seeds ${SEEDS}/*)
foreach(seed IN LISTS seeds)
  file(COPY ${seed} DESTINATION ${WORK})
endforeach()
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=65536
                        -artifact_prefix=${WORK}/ -print_final_stats=1 ${WORK}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzzer ${FUZZER} failed with ${rc}")
endif()

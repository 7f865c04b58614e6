# The pictures of the examples' dataflow in docs/graphs are the ones this
# build's `kestu graph --cost` draws (make graphs writes them).
file(GLOB examples LIST_DIRECTORIES true ${SOURCE}/examples/*)
set(stale "")
foreach(example ${examples})
  if(NOT EXISTS ${example}/main.kestu)
    continue()
  endif()
  get_filename_component(name ${example} NAME)
  execute_process(COMMAND ${KESTU} graph ${example} --cost --output ${OUT}/${name}.svg
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "kestu graph ${example} failed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${name}.svg
                          ${SOURCE}/docs/graphs/${name}.svg RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    list(APPEND stale docs/graphs/${name}.svg)
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "not what kestu graph draws now: ${stale}; run make graphs")
endif()

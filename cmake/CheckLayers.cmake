# Run by the LayersRejectUpwardIncludes test: builds one-line files, each in a
# layer's own include setup. Every file that includes a header of a higher
# layer must fail for want of that header; the control, which includes the
# layer's own and a lower layer's headers, must build.
#   cmake -DBUILD_DIR=<build> -DUPWARD=<target=header;...> -DCONTROL=<target> -P CheckLayers.cmake
set(failures "")
foreach(probe IN LISTS UPWARD)
    string(REPLACE "=" ";" probe "${probe}")
    list(GET probe 0 target)
    list(GET probe 1 header)
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target ${target}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(FIND "${output}" "${header}: No such file" missing)
    if(result EQUAL 0)
        list(APPEND failures "${target}: \"${header}\" was found")
    elseif(missing EQUAL -1)
        list(APPEND failures "${target} failed for another reason than a missing \"${header}\":\n${output}")
    else()
        message(STATUS "${target}: \"${header}\" is out of reach, as it should be")
    endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target ${CONTROL}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    list(APPEND failures "${CONTROL}, which includes only its own and lower layers, did not build:\n${output}")
endif()
if(failures)
    list(JOIN failures "\n" failures)
    message(FATAL_ERROR "${failures}")
endif()

# Run by CPack between staging and packing (CPACK_PRE_BUILD_SCRIPTS): gives the staged
# programs the version NV_STAMP_VERSION, so that a package of a newer release is made
# from this very build. The version lives in the section ".norvane_version" of the
# executable and of the window module (src/context/app_context.cpp), 32 bytes.
string(LENGTH "${NV_STAMP_VERSION}" length)
if(length EQUAL 0 OR length GREATER 31)
  message(FATAL_ERROR "versão para carimbar inválida: '${NV_STAMP_VERSION}'")
endif()
set(slot "${CPACK_TEMPORARY_DIRECTORY}/../norvane-version.bin")
math(EXPR padding "32 - ${length}")
execute_process(COMMAND sh -c "printf '%s' \"$1\" >\"$2\" && head -c \"$3\" /dev/zero >>\"$2\"" sh
                        "${NV_STAMP_VERSION}" "${slot}" "${padding}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "não foi possível escrever ${slot}")
endif()
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_DIRECTORY}/*/lib/norvane/norvane"
     "${CPACK_TEMPORARY_DIRECTORY}/*/lib/norvane/norvane-window.so")
list(LENGTH programs count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "programas a carimbar em ${CPACK_TEMPORARY_DIRECTORY}: ${programs}")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND objcopy --update-section ".norvane_version=${slot}" "${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy não carimbou ${program}")
  endif()
endforeach()

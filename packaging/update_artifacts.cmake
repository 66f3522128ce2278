# Run by CPack once the packages are made: signs each with minisign and writes the
# update manifest ("latest.json") beside them, as the update server serves it. The
# trusted comment of each signature names the version, which the updater holds against
# the version the manifest offers.

# A CMake text as a JSON string.
function(nv_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# CPack hands the packages over from its staging folder, before it copies them to the
# output folder, where the signatures and the manifest go.
if(CPACK_OUTPUT_FILE_PREFIX)
  set(out "${CPACK_OUTPUT_FILE_PREFIX}")
else()
  set(out "${CPACK_PACKAGE_DIRECTORY}")
endif()
set(version ${CPACK_PACKAGE_VERSION})
string(TIMESTAMP pub_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(platforms "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    set(kind deb)
  elseif(package MATCHES "\\.rpm$")
    set(kind rpm)
  else()
    continue()
  endif()
  get_filename_component(name "${package}" NAME)
  set(sig "${out}/${name}.minisig")
  file(REMOVE "${sig}")
  execute_process(COMMAND "${CPACK_NV_MINISIGN}" -S -s "${CPACK_NV_SECRET_KEY}" -m "${package}" -x "${sig}"
                          -t "Norvane ${version}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "minisign não assinou ${package}")
  endif()
  # The manifest carries the signature file in base64, on one line.
  execute_process(COMMAND base64 -w0 "${sig}" OUTPUT_VARIABLE signature RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "base64 falhou para ${sig}")
  endif()
  nv_json_string(url "${CPACK_NV_DOWNLOAD_URL}/${name}")
  if(platforms)
    string(APPEND platforms ",\n")
  endif()
  string(APPEND platforms "    \"linux-${CPACK_NV_ARCH}-${kind}\": {\n      \"url\": ${url},\n"
                          "      \"signature\": \"${signature}\"\n    }")
endforeach()

nv_json_string(version_json "${version}")
set(manifest "{\n  \"version\": ${version_json},\n")
if(NOT "${CPACK_NV_NOTES}" STREQUAL "")
  nv_json_string(notes "${CPACK_NV_NOTES}")
  string(APPEND manifest "  \"notes\": ${notes},\n")
endif()
string(APPEND manifest "  \"pub_date\": \"${pub_date}\",\n  \"platforms\": {\n${platforms}\n  }\n}\n")

file(WRITE "${out}/latest.json" "${manifest}")
message(STATUS "manifesto de atualização: ${out}/latest.json")

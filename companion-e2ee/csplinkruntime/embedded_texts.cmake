# Writes the source that links the six embedded trust texts into the link program: from the
# given values, or, with LAB_PROGRAM, from the lab deployment that program writes today. The
# source is rewritten only when a text changes, so a build on the same day rebuilds nothing.
if(LAB_PROGRAM)
  file(REMOVE_RECURSE "${LAB_DIR}")
  execute_process(COMMAND "${LAB_PROGRAM}" -out "${LAB_DIR}" RESULT_VARIABLE lab_result)
  if(NOT lab_result EQUAL 0)
    message(FATAL_ERROR "tw-lab-deployment failed: ${lab_result}")
  endif()
  foreach(pair IN ITEMS PROFILE:link-profile BUILD_ID:link-build-id CHANNEL:link-channel
                        MANIFEST:registry-manifest BUNDLE_UPDATE:registry-bundle-update
                        ENDPOINT:registry-endpoint)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 file)
    file(READ "${LAB_DIR}/${file}.txt" TEXT_${key})
  endforeach()
endif()
# Only the base64url alphabet reaches the generated source, whatever a cache entry holds.
foreach(key IN ITEMS PROFILE BUILD_ID CHANNEL MANIFEST BUNDLE_UPDATE ENDPOINT)
  if(NOT "${TEXT_${key}}" MATCHES "^[A-Za-z0-9_-]+$")
    message(FATAL_ERROR "embedded trust text ${key} is not unpadded base64url or a channel name")
  endif()
endforeach()
set(content "// Generated at build time.
#include \"companion-e2ee/csplinkruntime/embedded_texts.h\"

namespace csplinkruntime {

const embeddedTexts& linkedEmbeddedTexts() {
  static const embeddedTexts texts{
      \"${TEXT_PROFILE}\",
      \"${TEXT_BUILD_ID}\",
      \"${TEXT_CHANNEL}\",
      \"${TEXT_MANIFEST}\",
      \"${TEXT_BUNDLE_UPDATE}\",
      \"${TEXT_ENDPOINT}\"};
  return texts;
}

}  // namespace csplinkruntime
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()

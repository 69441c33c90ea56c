# Fails the build when a Windows program lacks its application manifest: resource 1 of type
# RT_MANIFEST (24) asking for the UTF-8 code page, without which names in other languages fail.
execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
file(STRINGS "${PROGRAM}" code_page REGEX "<activeCodePage[^>]*>UTF-8</activeCodePage>")
if(failed OR NOT dump MATCHES "Entry: ID: 0x000018, Value: 0x8[0-9a-f]+[\r\n]+[^\r\n]*Name Table[^\r\n]*[\r\n]+[^\r\n]*Entry: ID: 0x000001," OR NOT code_page)
  file(REMOVE "${PROGRAM}")
  message(FATAL_ERROR "${PROGRAM} does not carry its application manifest")
endif()
message(STATUS "${PROGRAM} carries its application manifest")

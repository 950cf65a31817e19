# Script mode (cmake -P): copies ffmpeg and ffprobe into OUT_DIR, writes checksums.json
# with their SHA-256 digests under the suffixed names, and signs it with KEY into
# checksums.sig (Base64 of the raw Ed25519 signature over the file's exact bytes), and writes
# KEY_LINE ("release <hex>" or "development <hex>") into checksums.pub.
foreach(var FFMPEG FFPROBE OUT_DIR KEY KEY_LINE OPENSSL TRIPLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "WriteChecksumManifest.cmake needs -D${var}=...")
  endif()
endforeach()

set(_json "{\n")
set(_sep "")
foreach(pair "ffmpeg;${FFMPEG}" "ffprobe;${FFPROBE}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "${source} is missing; install Debian's ffmpeg package (scripts/bootstrap)")
  endif()
  set(copy "${OUT_DIR}/${name}")
  # COPY_FILE reads through symbolic links and writes a plain file.
  file(COPY_FILE "${source}" "${copy}")
  file(CHMOD "${copy}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  file(SHA256 "${copy}" digest)
  string(APPEND _json "${_sep}  \"${name}-${TRIPLE}\": \"${digest}\"")
  set(_sep ",\n")
endforeach()
string(APPEND _json "\n}\n")

set(_manifest "${OUT_DIR}/checksums.json")
set(_raw_sig "${OUT_DIR}/checksums.sig.bin")
file(WRITE "${_manifest}" "${_json}")
execute_process(
  COMMAND "${OPENSSL}" pkeyutl -sign -rawin -inkey "${KEY}" -in "${_manifest}" -out "${_raw_sig}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Signing checksums.json failed: ${err}")
endif()
execute_process(
  COMMAND "${OPENSSL}" base64 -A -in "${_raw_sig}" -out "${OUT_DIR}/checksums.sig"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
file(REMOVE "${_raw_sig}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Encoding checksums.sig failed: ${err}")
endif()
file(WRITE "${OUT_DIR}/checksums.pub" "${KEY_LINE}\n")

# Makes a code-signing identity for builds without one of their own: a root
# CA and a leaf certificate for code signing, issued by it.
# Run with -DOPENSSL=<openssl program> -DOUT=<directory>.
if(NOT OPENSSL OR NOT OUT)
  message(FATAL_ERROR "OPENSSL and OUT must be given")
endif()
file(MAKE_DIRECTORY "${OUT}")
file(REMOVE "${OUT}/root.srl" "${OUT}/signer.csr")
file(WRITE "${OUT}/signer.ext"
  "basicConstraints=critical,CA:FALSE\n"
  "keyUsage=critical,digitalSignature\n"
  "extendedKeyUsage=codeSigning\n"
  "subjectKeyIdentifier=hash\n"
  "authorityKeyIdentifier=keyid\n")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${OUT}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${errors}")
  endif()
endfunction()

run("${OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout root.key -out root.pem -days 3650 -subj "/O=ZelkVPN Build/CN=ZelkVPN Build Code Signing Root"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
run("${OPENSSL}" req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout signer.key -out signer.csr -subj "/O=ZelkVPN Build/CN=ZelkVPN Build Code Signing")
run("${OPENSSL}" x509 -req -in signer.csr -CA root.pem -CAkey root.key -CAcreateserial -CAserial root.srl
    -days 3650 -extfile signer.ext -out signer.pem)
file(REMOVE "${OUT}/signer.csr")

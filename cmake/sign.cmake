# Authenticode signing with osslsigncode, right after an exe is linked. Included, this
# defines updater_sign(); run with -P, it signs one exe in place:
#   cmake -DOSSLSIGNCODE=osslsigncode -DEXE=FILE.exe (-DCERT=CERT.pem -DKEY=KEY.pem | -DPKCS12=FILE.p12)
#         [-DTIMESTAMP_URL=URL] -P sign.cmake
# A password for the key or the PKCS#12 file comes from the environment variable
# SIGN_PASSWORD when the build runs, fed to osslsigncode on its standard input: it never
# reaches the cache, a command line or the log.

# Whose certificate signed `file`, as osslsigncode reads it back: "SUBJECT, issued by ISSUER".
function(read_signer file out)
  # Only its account of the signer is wanted, not its verdict (the root may be the
  # publisher's own), and no certificate revocation list fetched from the network.
  execute_process(COMMAND ${OSSLSIGNCODE} verify -ignore-cdp -in ${file}
                  OUTPUT_VARIABLE printed ERROR_QUIET)
  string(REGEX MATCH "Signer #0:[\t\n ]*Subject: ([^\n]*)\n[\t ]*Issuer : ([^\n]*)" found "${printed}")
  set(${out} "${CMAKE_MATCH_1}, issued by ${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

function(sign_exe)
  if(PKCS12)
    set(credentials -pkcs12 ${PKCS12})
  else()
    set(credentials -certs ${CERT} -key ${KEY})
  endif()
  set(password)
  if(DEFINED ENV{SIGN_PASSWORD})
    set(password COMMAND sh -c "printf %s \"$SIGN_PASSWORD\"")
    # A path, so as not to rely on a release that reads "-" as standard input.
    list(APPEND credentials -readpass /dev/stdin)
  endif()
  # Signed beside it, then moved over it: a failed signing leaves no exe that looks built.
  # In a session of its own, without a terminal, so that OpenSSL, given no password or a
  # wrong one for a key that needs one, fails at once instead of asking for it there.
  file(REMOVE ${EXE}.signed ${EXE}.stamped)
  execute_process(${password}
                  COMMAND setsid --wait ${OSSLSIGNCODE} sign -h sha256 ${credentials} -in ${EXE} -out ${EXE}.signed
                  RESULT_VARIABLE failed OUTPUT_VARIABLE printed ERROR_VARIABLE printed)
  if(failed)
    file(REMOVE ${EXE} ${EXE}.signed)
    # osslsigncode's words for a key or a PKCS#12 file that the password does not open.
    if(printed MATCHES "Wrong password\\?" AND NOT DEFINED ENV{SIGN_PASSWORD})
      message(FATAL_ERROR "signing ${EXE} failed: ${KEY}${PKCS12} needs a password, and SIGN_PASSWORD is not set")
    elseif(printed MATCHES "Wrong password\\?")
      message(FATAL_ERROR "signing ${EXE} failed: the password in SIGN_PASSWORD does not open ${KEY}${PKCS12}")
    endif()
    message(FATAL_ERROR "signing ${EXE} failed (a password is read from SIGN_PASSWORD):\n${printed}")
  endif()
  # The time stamp apart, once the key has signed: its failure is the server's alone, told
  # in osslsigncode's reason and nothing of the options it would suggest.
  set(stamped "")
  if(TIMESTAMP_URL)
    execute_process(COMMAND ${OSSLSIGNCODE} add -ts ${TIMESTAMP_URL} -in ${EXE}.signed -out ${EXE}.stamped
                    RESULT_VARIABLE failed OUTPUT_VARIABLE printed ERROR_VARIABLE printed)
    if(failed)
      file(REMOVE ${EXE} ${EXE}.signed ${EXE}.stamped)
      string(REGEX MATCH "system library:[^:]*:([^:]*):" reason "${printed}")
      set(reason "${CMAKE_MATCH_1}")
      if(NOT reason)
        string(REGEX MATCH "HTTP failure: ([^\n]*)" reason "${printed}")
        set(reason "${CMAKE_MATCH_1}")
      endif()
      if(reason)
        set(reason ": ${reason}")
      endif()
      message(FATAL_ERROR "signing ${EXE} failed: no time stamp from ${TIMESTAMP_URL}${reason}")
    endif()
    file(RENAME ${EXE}.stamped ${EXE}.signed)
    set(stamped ", time-stamped by ${TIMESTAMP_URL}")
  endif()
  # osslsigncode writes a new file: it gets the linked exe's mode, its run bit with it.
  execute_process(COMMAND chmod --reference=${EXE} ${EXE}.signed)
  file(RENAME ${EXE}.signed ${EXE})
  read_signer(${EXE} signer)
  message(NOTICE "Signed ${EXE} with the certificate of ${signer} (${CERT}${PKCS12})${stamped}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  sign_exe()
  return()
endif()

# sign_command(EXE OUT CERT cert KEY key | PKCS12 file [TIMESTAMP_URL url]): in OUT, the
# command that signs EXE in place (for add_custom_command), and in OUT_INPUTS the files it
# reads: a change to one of them must sign anew.
function(sign_command exe out)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "CERT;KEY;PKCS12;TIMESTAMP_URL" "")
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "osslsigncode (Debian package osslsigncode) signs the exe: tools/install-deps.sh")
  endif()
  set(${out} COMMAND ${CMAKE_COMMAND} -DOSSLSIGNCODE=${OSSLSIGNCODE} -DEXE=${exe}
             -DCERT=${ARG_CERT} -DKEY=${ARG_KEY} -DPKCS12=${ARG_PKCS12}
             -DTIMESTAMP_URL=${ARG_TIMESTAMP_URL} -P ${CMAKE_SOURCE_DIR}/cmake/sign.cmake PARENT_SCOPE)
  set(${out}_INPUTS ${ARG_CERT} ${ARG_KEY} ${ARG_PKCS12} ${CMAKE_SOURCE_DIR}/cmake/sign.cmake PARENT_SCOPE)
endfunction()

# updater_sign(TARGET CERT cert KEY key | PKCS12 file [TIMESTAMP_URL url]): signs the
# target's file after each link.
function(updater_sign target)
  sign_command($<TARGET_FILE:${target}> command ${ARGN})
  add_custom_command(TARGET ${target} POST_BUILD ${command} VERBATIM)
  # A new certificate or key signs anew: the exe is linked again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${command_INPUTS})
endfunction()

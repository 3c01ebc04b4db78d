# The one configuration point: every setting of the implementation is a cache
# option here and reaches the code through the generated header skarvel_settings.h.
# The defaults are placeholders under reserved names (.test); a deployment sets its own.

set(SKARVEL_ALLOWED_DOMAIN_1 "skarvel.test" CACHE STRING "First allowed web domain; also the service domain of the plug-in description")
set(SKARVEL_ALLOWED_DOMAIN_2 "skarvel-games.test" CACHE STRING "Second allowed web domain")
set(SKARVEL_ALLOWED_DOMAIN_3 "skarvel-beta.test" CACHE STRING "Third allowed web domain")
set(SKARVEL_SERVICE_DOMAIN "${SKARVEL_ALLOWED_DOMAIN_1}" CACHE STRING "Service domain named in the plug-in description")

# XMPP environments: server host and protocol component JID of each.
set(SKARVEL_XMPP_SKARVEL_HOST "im.skarvel.test" CACHE STRING "XMPP host of the \"skarvel\" environment")
set(SKARVEL_XMPP_SKARVEL_COMPONENT "mg.im.skarvel.test" CACHE STRING "Component JID of the \"skarvel\" environment")
set(SKARVEL_XMPP_FOCUS_HOST "im.focus.skarvel.test" CACHE STRING "XMPP host of the \"focus\" environment")
set(SKARVEL_XMPP_FOCUS_COMPONENT "mg.im.focus.skarvel.test" CACHE STRING "Component JID of the \"focus\" environment")
set(SKARVEL_XMPP_LAN_HOST "im.lan.skarvel.test" CACHE STRING "XMPP host of the \"lan\" environment")
set(SKARVEL_XMPP_LAN_COMPONENT "mg.im.lan.skarvel.test" CACHE STRING "Component JID of the \"lan\" environment")
set(SKARVEL_XMPP_BYOC_HOST "im.byoc.skarvel.test" CACHE STRING "XMPP host of the \"byoc\" environment")
set(SKARVEL_XMPP_BYOC_COMPONENT "mg.im.byoc.skarvel.test" CACHE STRING "Component JID of the \"byoc\" environment")
set(SKARVEL_XMPP_TEST_HOST "localhost" CACHE STRING "XMPP host of the test environment (every other name)")
set(SKARVEL_XMPP_TEST_COMPONENT "mg.localhost" CACHE STRING "Component JID of the test environment")
set(SKARVEL_XMPP_CA_FILE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "CA bundle trusted for XMPP TLS")
set(SKARVEL_XMPP_CONNECT_TIMEOUT_MS "5000" CACHE STRING "Bound of one XMPP connect attempt (look-up and TCP, every address), in milliseconds")
set(SKARVEL_XMPP_WRITE_STALL_MS "1000" CACHE STRING
    "Longest an XMPP write may wait for a peer that stopped reading, in milliseconds; then the connection fails")
set(SKARVEL_XMPP_LOGIN_TIMEOUT_MS "30000" CACHE STRING
    "Longest an XMPP login may take, from the start of an attempt to the roster, in milliseconds")
set(SKARVEL_XMPP_MAX_STANZA_BYTES "4194304" CACHE STRING
    "Largest stanza the XMPP session takes from its server, in bytes; a larger one ends the connection")

# A page close or relaunch waits for the game core to end for as long as it takes (the core
# holds pointers into the instance); after this many seconds it logs that it is still waiting.
set(SKARVEL_GAME_END_LOG_AFTER_SECONDS "3" CACHE STRING "Seconds of waiting for the game core to end before that is logged")

set(SKARVEL_SCRAMBLE_KEY_FILE "${PROJECT_SOURCE_DIR}/fixtures/keys/test-scramble.key" CACHE FILEPATH
    "1024-byte package scramble key (the default is the repository's test key, not the service's)")

configure_file(${PROJECT_SOURCE_DIR}/code/skarvel_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/skarvel_settings.h @ONLY)

# The scramble key becomes a constant table of 256 little-endian 32-bit words.
file(SIZE "${SKARVEL_SCRAMBLE_KEY_FILE}" _skarvel_key_size)
if(NOT _skarvel_key_size EQUAL 1024)
    message(FATAL_ERROR "SKARVEL_SCRAMBLE_KEY_FILE must hold exactly 1024 bytes: ${SKARVEL_SCRAMBLE_KEY_FILE}")
endif()
file(READ "${SKARVEL_SCRAMBLE_KEY_FILE}" _skarvel_key_hex HEX)
set(_skarvel_key_words "")
foreach(_i RANGE 0 255)
    math(EXPR _o "${_i} * 8")
    string(SUBSTRING "${_skarvel_key_hex}" ${_o} 8 _w)
    string(SUBSTRING "${_w}" 0 2 _b0)
    string(SUBSTRING "${_w}" 2 2 _b1)
    string(SUBSTRING "${_w}" 4 2 _b2)
    string(SUBSTRING "${_w}" 6 2 _b3)
    string(APPEND _skarvel_key_words "0x${_b3}${_b2}${_b1}${_b0}u,")
    math(EXPR _col "${_i} % 8")
    if(_col EQUAL 7)
        string(APPEND _skarvel_key_words "\n")
    endif()
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/skarvel_scramble_key.inc
     CONTENT "// Generated from ${SKARVEL_SCRAMBLE_KEY_FILE}: the 256 package scramble key words.\n${_skarvel_key_words}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${SKARVEL_SCRAMBLE_KEY_FILE}")

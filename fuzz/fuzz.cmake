# libFuzzer targets. They need clang; the rest of the tree may be built with any
# compiler, so the fuzzer is compiled by a direct clang++ call from its sources
# (the door decoder and the UTF-8 code it uses) and run briefly as a CTest test.
find_program(LUMORA_CLANGXX NAMES clang++ clang++-14)
if(NOT LUMORA_CLANGXX)
  message(STATUS "clang++ not found: the door frame fuzzer is not built")
  return()
endif()

# clang without its fuzzer runtime (libclang-rt-dev) cannot link the target.
set(_probe ${CMAKE_BINARY_DIR}/fuzz/probe.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
file(WRITE ${_probe} "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
execute_process(COMMAND ${LUMORA_CLANGXX} -fsanitize=fuzzer,address,undefined ${_probe}
                        -o ${CMAKE_BINARY_DIR}/fuzz/probe
                RESULT_VARIABLE _probe_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT _probe_rc EQUAL 0)
  message(STATUS "clang++ cannot build libFuzzer targets here: the door frame fuzzer is not built")
  return()
endif()

set(_fuzz_sources
    ${CMAKE_SOURCE_DIR}/fuzz/door_frame_fuzzer.cpp
    ${CMAKE_SOURCE_DIR}/idl/DoorProtocol.cpp
    ${CMAKE_SOURCE_DIR}/idl/DoorMethods.cpp
    ${CMAKE_SOURCE_DIR}/platform/Text.cpp)
set(_fuzz_bin ${CMAKE_BINARY_DIR}/fuzz/door_frame_fuzzer)
add_custom_command(
  OUTPUT ${_fuzz_bin}
  COMMAND ${LUMORA_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
          -fno-sanitize-recover=undefined -Wall -Wextra -Werror
          -I${CMAKE_SOURCE_DIR} ${_fuzz_sources} -o ${_fuzz_bin}
  DEPENDS ${_fuzz_sources} ${CMAKE_SOURCE_DIR}/idl/DoorProtocol.h
          ${CMAKE_SOURCE_DIR}/idl/DoorMethods.h ${CMAKE_SOURCE_DIR}/platform/Text.h
  COMMENT "Building the door frame fuzzer with clang"
  VERBATIM)
add_custom_target(door_frame_fuzzer ALL DEPENDS ${_fuzz_bin})

# Bounded run: 20 s or 2 million inputs, whichever comes first; findings fail the test.
set(_fuzz_corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/door_frame)
file(MAKE_DIRECTORY ${_fuzz_corpus})
add_test(NAME door_frame_fuzzer
         COMMAND ${_fuzz_bin} -max_total_time=20 -runs=2000000 -max_len=70000
                 -rss_limit_mb=1024 ${_fuzz_corpus} ${CMAKE_SOURCE_DIR}/fuzz/corpus/door_frame)
set_tests_properties(door_frame_fuzzer PROPERTIES TIMEOUT 120
                     ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")

# The RFB client's server-message loop, built from its own sources; the fuzzer
# replaces the engine surroundings (RfbHost.cpp) with checks of its own.
set(_rfb_fuzz_sources ${CMAKE_SOURCE_DIR}/fuzz/rfb_server_messages_fuzzer.cpp
    ${CMAKE_SOURCE_DIR}/platform/WorkerThread.cpp ${CMAKE_SOURCE_DIR}/common/ExceptionText.cpp
    ${CMAKE_SOURCE_DIR}/platform/Event.cpp)
file(GLOB _rfb_sources ${CMAKE_SOURCE_DIR}/engine/rfb/*.cpp)
foreach(_s ${_rfb_sources})
  if(NOT _s MATCHES "(RfbHost|RfbFrame|RfbServerProcess|RfbCursor)\\.cpp$")
    list(APPEND _rfb_fuzz_sources ${_s})
  endif()
endforeach()
file(GLOB _rfb_headers ${CMAKE_SOURCE_DIR}/engine/rfb/*.h)
set(_rfb_fuzz_bin ${CMAKE_BINARY_DIR}/fuzz/rfb_server_messages_fuzzer)
add_custom_command(
  OUTPUT ${_rfb_fuzz_bin}
  COMMAND ${LUMORA_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
          -fno-sanitize-recover=undefined -Wall -Wextra -Werror
          -I${CMAKE_SOURCE_DIR} ${_rfb_fuzz_sources} -lnettle -o ${_rfb_fuzz_bin}
  DEPENDS ${_rfb_fuzz_sources} ${_rfb_headers}
  COMMENT "Building the RFB server-message fuzzer with clang"
  VERBATIM)
add_custom_target(rfb_server_messages_fuzzer ALL DEPENDS ${_rfb_fuzz_bin})

set(_rfb_corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/rfb_server_messages)
file(MAKE_DIRECTORY ${_rfb_corpus})
add_test(NAME rfb_server_messages_fuzzer
         COMMAND ${_rfb_fuzz_bin} -max_total_time=20 -runs=500000 -max_len=16384
                 -rss_limit_mb=1024 ${_rfb_corpus} ${CMAKE_SOURCE_DIR}/fuzz/corpus/rfb_server_messages)
set_tests_properties(rfb_server_messages_fuzzer PROPERTIES TIMEOUT 120
                     ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")

# Readers of files and answers from outside the process, one fuzzer each, built the
# same way from their own sources (FuzzSupport.cpp stands in for the log) and run
# for a few seconds by CTest over their committed corpus (fuzz/corpus/<name>).
function(lumora_fuzzer name)
  cmake_parse_arguments(F "" "MAX_LEN;SECONDS" "SOURCES;LIBS" ${ARGN})
  set(_sources ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp ${CMAKE_SOURCE_DIR}/fuzz/FuzzSupport.cpp)
  foreach(_s ${F_SOURCES})
    list(APPEND _sources ${CMAKE_SOURCE_DIR}/${_s})
  endforeach()
  set(_headers ${CMAKE_SOURCE_DIR}/fuzz/FuzzSupport.h)
  foreach(_s ${_sources})
    string(REGEX REPLACE "\\.cpp$" ".h" _h ${_s})
    if(EXISTS ${_h})
      list(APPEND _headers ${_h})
    endif()
  endforeach()
  set(_bin ${CMAKE_BINARY_DIR}/fuzz/${name})
  add_custom_command(
    OUTPUT ${_bin}
    COMMAND ${LUMORA_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -Wall -Wextra -Werror
            -I${CMAKE_SOURCE_DIR} ${_sources} ${F_LIBS} -o ${_bin}
    DEPENDS ${_sources} ${_headers}
    COMMENT "Building the fuzzer ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${_bin})
  set(_corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${_corpus})
  add_test(NAME ${name}
           COMMAND ${_bin} -max_total_time=${F_SECONDS} -runs=500000 -max_len=${F_MAX_LEN}
                   -rss_limit_mb=1024 ${_corpus} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
endfunction()

set(_xml_reader common/config/XmlUtil.cpp common/folders/FileIO.cpp platform/Text.cpp)
lumora_fuzzer(upload_parameters_fuzzer MAX_LEN 16384 SECONDS 5
              SOURCES engine/net/CXMLParser.cpp ${_xml_reader} LIBS -ltinyxml)
lumora_fuzzer(upload_response_fuzzer MAX_LEN 8192 SECONDS 5
              SOURCES engine/net/CXMLParser.cpp ${_xml_reader} LIBS -ltinyxml)
lumora_fuzzer(xml_guard_fuzzer MAX_LEN 16384 SECONDS 5 SOURCES common/config/XmlUtil.cpp platform/Text.cpp LIBS -ltinyxml)
lumora_fuzzer(logon_answer_fuzzer MAX_LEN 16384 SECONDS 5
              SOURCES recorder/share/KivexService.cpp tools/LogonAnswer.cpp common/config/XmlUtil.cpp platform/Text.cpp
              LIBS -ltinyxml)

# The settings and everything the engine's readers need of them.
set(_settings common/config/CConfig.cpp common/config/Base64.cpp common/config/XmlUtil.cpp
    common/folders/CSpecialFolders.cpp common/folders/FileIO.cpp common/folders/WorkPaths.cpp
    platform/Folders.cpp platform/DisplayMode.cpp platform/Protect.cpp platform/Text.cpp
    platform/XConnection.cpp platform/XErrorTrap.cpp)
set(_settings_libs -ltinyxml -lsodium -lX11 -lXrandr -lXext)
lumora_fuzzer(settings_fuzzer MAX_LEN 16384 SECONDS 5 SOURCES ${_settings} LIBS ${_settings_libs})
lumora_fuzzer(language_file_fuzzer MAX_LEN 16384 SECONDS 5
              SOURCES common/lang/CLanguageRes.cpp ${_settings} LIBS ${_settings_libs})
lumora_fuzzer(version_file_fuzzer MAX_LEN 16384 SECONDS 5
              SOURCES engine/net/CFileDownLoaderThread.cpp engine/net/CHttpClient.cpp engine/net/NetThread.cpp
                      engine/net/NetSettings.cpp common/queue/CoutboundQueue.cpp platform/HttpTransport.cpp
                      platform/Digest.cpp platform/Event.cpp platform/WorkerThread.cpp ${_settings}
              LIBS ${_settings_libs} -lcurl -lnettle)
lumora_fuzzer(flv_trim_fuzzer MAX_LEN 65536 SECONDS 10
              SOURCES engine/media/FlashVideoEncoder.cpp engine/media/FlashVideoEncoderEdit.cpp
                      engine/media/TemporaryOutput.cpp engine/media/CodecPicture.cpp engine/media/AviLiveHeader.cpp
                      engine/media/RecordingRecovery.cpp
                      platform/FileSync.cpp common/lang/CLanguageRes.cpp
                      common/queue/CoutboundQueue.cpp platform/Event.cpp ${_settings}
              LIBS ${_settings_libs} -lavformat -lavcodec -lswscale -lswresample -lavutil)

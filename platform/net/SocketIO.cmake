# The Socket.IO client (included by this folder's CMakeLists.txt).
target_sources(platform_net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SocketIOClient.cpp ${CMAKE_CURRENT_LIST_DIR}/SocketIOClient.h
  ${CMAKE_CURRENT_LIST_DIR}/SocketIOPacket.cpp ${CMAKE_CURRENT_LIST_DIR}/SocketIOPacket.h)
target_link_libraries(platform_net PUBLIC Qt6::WebSockets nlohmann_json::nlohmann_json)

kalvo_add_test(socketio_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/SocketIOClientTests.cpp
  LIBS platform_net
  LABELS peer
  TIMEOUT 120)

# The packet decoder alone, with the JSON parser it relies on.
kalvo_add_fuzzer(fuzz_socketio_packet
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/FuzzSocketIOPacket.cpp ${CMAKE_CURRENT_LIST_DIR}/SocketIOPacket.cpp
          ${PROJECT_SOURCE_DIR}/platform/core/Error.cpp ${PROJECT_SOURCE_DIR}/platform/core/Json.cpp
          ${PROJECT_SOURCE_DIR}/platform/core/JsonText.cpp
  LIBS Qt6::Core nlohmann_json::nlohmann_json)
if(TARGET fuzz_socketio_packet)
  target_include_directories(fuzz_socketio_packet PRIVATE ${PROJECT_SOURCE_DIR})
endif()

# The Socket.IO client (included by this folder's CMakeLists.txt).
target_sources(platform_net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SocketIOClient.cpp ${CMAKE_CURRENT_LIST_DIR}/SocketIOClient.h)
target_link_libraries(platform_net PUBLIC Qt6::WebSockets nlohmann_json::nlohmann_json)

kalvo_add_test(socketio_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/SocketIOClientTests.cpp
  LIBS platform_net
  LABELS peer
  TIMEOUT 120)

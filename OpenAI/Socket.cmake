# The WebSocket transport of the realtime module, and its tests against testing/peers/ws.
target_sources(OpenAI PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WebSocketClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebSocketClient.h
  ${CMAKE_CURRENT_LIST_DIR}/WebSocketConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebSocketConnection.h)

kalvo_add_test(openai_socket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WebSocketClientTests.cpp
  LIBS OpenAI kalvo_testing Qt6::WebSockets
  LABELS peer)

# The realtime event records: client and server events, sessions, tools, items, responses.
set(OPENAI_RECORD_SOURCES
  Base64.cpp Base64.h
  ClientEvent.cpp ClientEvent.h
  Item.cpp Item.h
  Response.cpp Response.h
  ServerError.cpp ServerError.h
  ServerEvent.cpp ServerEvent.h
  Session.cpp Session.h
  Tool.cpp Tool.h
)
target_sources(OpenAI PRIVATE ${OPENAI_RECORD_SOURCES})

kalvo_add_test(openai_records_tests
  SOURCES
    tests/ClientEventTests.cpp
    tests/GoldenTests.cpp
    tests/ItemTests.cpp
    tests/ResponseTests.cpp
    tests/ServerEventTests.cpp
    tests/SessionTests.cpp
    tests/ToolTests.cpp
    tests/RecordsTestSupport.h
  LIBS OpenAI)
target_compile_definitions(openai_records_tests PRIVATE
  OPENAI_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/golden")

# The records need only the JSON and error parts of platform_core; building them in directly keeps
# the fuzzer clear of the coroutine code, which clang 14 cannot compile with debug info and
# sanitizers ("Cannot represent a difference across sections").
kalvo_add_fuzzer(fuzz_server_event
  SOURCES
    fuzz/ServerEventFuzzer.cpp
    ${OPENAI_RECORD_SOURCES}
    ${PROJECT_SOURCE_DIR}/platform/core/Error.cpp
    ${PROJECT_SOURCE_DIR}/platform/core/Json.cpp
    ${PROJECT_SOURCE_DIR}/platform/core/JsonText.cpp
  LIBS Qt6::Core nlohmann_json::nlohmann_json)
if(TARGET fuzz_server_event)
  target_include_directories(fuzz_server_event PRIVATE ${PROJECT_SOURCE_DIR})
endif()

kalvo_add_benchmark(bench_realtime_decode SOURCES bench/RealtimeDecodeBench.cpp LIBS OpenAI)

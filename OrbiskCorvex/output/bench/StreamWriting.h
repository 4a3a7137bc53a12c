#pragma once

#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"

#include <benchmark/benchmark.h>

#include <string>

// Times making a stream of `commands` and writing it out, once written beforehand; a run whose
// writer did not put the creates ahead of their moves is an error.
inline void timeStreamWriting(benchmark::State& state, const ZVKActionsStreamCommandList& commands)
{
    benchmark::DoNotOptimize(ZVKActionsStream(ZVKActionsStreamVersion1_4, {}, commands).serializeToString());
    for (auto _ : state) {
        ZVKActionsStream stream(ZVKActionsStreamVersion1_4, {}, commands);
        const std::string text = stream.serializeToString();
        if (stream.commands()[0]->commandType != ZVKActionsStreamCommandTypeCreate) {
            state.SkipWithError("the creates are not ahead of their moves");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
}

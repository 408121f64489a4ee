// Outputs and output makers over a function: small behaviours (an output that counts its lines, one that
// raises a flag on an "Error" line, one that forwards to a queue) are such functions, not classes.
//
// Threads, errors: those of the function; the adapters add nothing and keep no state but the function.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "batch/actions/batch_output.h"
#include "foundation/json/json.h"

namespace qxagent {

using OutputFunction = std::function<void(const std::string& level, const std::string& text, Json data)>;
using OutputMakerFunction = std::function<std::shared_ptr<IBatchOutput>(Json item)>;

// An output whose Output calls `function` with the level, the text and a copy of the data.
std::shared_ptr<IBatchOutput> MakeGenericOutput(OutputFunction function);

// A maker whose MakeBatchOutput calls `function` with a copy of the item and returns its result.
std::shared_ptr<IBatchOutputMaker> MakeGenericOutputMaker(OutputMakerFunction function);

}  // namespace qxagent

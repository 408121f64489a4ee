/*
 * Adapts plain functions to the output and output maker interfaces, so that callers supply
 * behaviour without writing a class. Each call goes straight through to the stored function, on
 * the caller's thread.
 */
#include "batch/actions/generic_output.h"

#include <utility>

namespace qxagent {
namespace {

class GenericOutput final : public IBatchOutput {
 public:
  explicit GenericOutput(OutputFunction function) : function_(std::move(function)) {}

  void Output(const std::string& level, const std::string& text, Json data) override {
    // Level and text are passed as references, so a function that keeps them beyond the call has
    // to copy them. An empty function throws std::bad_function_call.
    function_(level, text, std::move(data));
  }

 private:
  // Constant after construction.
  const OutputFunction function_;
};

class GenericOutputMaker final : public IBatchOutputMaker {
 public:
  explicit GenericOutputMaker(OutputMakerFunction function) : function_(std::move(function)) {}

  std::shared_ptr<IBatchOutput> MakeBatchOutput(Json item) override { return function_(std::move(item)); }

 private:
  // Constant after construction.
  const OutputMakerFunction function_;
};

}  // namespace

std::shared_ptr<IBatchOutput> MakeGenericOutput(OutputFunction function) {
  return std::make_shared<GenericOutput>(std::move(function));
}

std::shared_ptr<IBatchOutputMaker> MakeGenericOutputMaker(OutputMakerFunction function) {
  return std::make_shared<GenericOutputMaker>(std::move(function));
}

}  // namespace qxagent

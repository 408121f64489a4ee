// Read by the ctest checks naming_* with clang-tidy and the repository's .clang-tidy, never compiled into a
// program: without a define every name keeps the rules of docs/conventions.md and clang-tidy must name
// none; each define plants one broken rule that it must name. No includes, so that the check stays cheap.
namespace qxagent {

constexpr int kRounds = 3;

struct CountOptions {
  int first_value = 0;
};

class Counter {
 public:
  explicit Counter(const CountOptions& options) : total_(options.first_value) {}

  int AddRounds(int step) {
    const int start = total_;
    for (int round = 0; round < kRounds; ++round) {
#if defined(QX_PLANT_CAMEL_CASE_LOCAL)
      int nextTotal = total_ + step;
      total_ = nextTotal;
#else
      int next_total = total_ + step;
      total_ = next_total;
#endif
    }
    return total_ - start;
  }

 private:
  int total_;
};

}  // namespace qxagent

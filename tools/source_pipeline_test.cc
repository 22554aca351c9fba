#include "tools/source_pipeline.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>

#include "core/core_testing.h"

namespace riduve::tools {
namespace {

// A temporary file holding `bytes`, open for reading.
class SourceFile {
 public:
  explicit SourceFile(const crypto::Bytes& bytes) {
    file_ = tmpfile();
    if (file_ == nullptr || fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || fflush(file_) != 0) {
      throw std::runtime_error("cannot write the source file");
    }
    rewind(file_);
  }
  ~SourceFile() { fclose(file_); }
  int descriptor() const { return fileno(file_); }

 private:
  FILE* file_ = nullptr;
};

TEST(PipeSource, HandsOnEveryBlockAndHashesTheWhole) {
  const crypto::Bytes bytes = riduve::testing::pattern(100'000);
  SourceFile source(bytes);
  crypto::Bytes got;
  const PipedSource piped =
      pipe_source(source.descriptor(), 4096, [&](crypto::Bytes block) { got.insert(got.end(), block.begin(), block.end()); });
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(piped.length, bytes.size());
  EXPECT_EQ(crypto::Bytes(piped.digest.begin(), piped.digest.end()), riduve::testing::sha(bytes));
}

// The consumer fails at the first block while the reading and hashing
// threads have many more to hand on, so both wait on full channels: the
// failure must stop them and come back, whatever it is.
TEST(PipeSource, AFailingConsumerStopsEveryThread) {
  SourceFile source(riduve::testing::pattern(64 * 4096));
  int calls = 0;
  EXPECT_THROW(pipe_source(source.descriptor(), 4096,
                           [&](crypto::Bytes) {
                             ++calls;
                             throw std::logic_error("not a CoreError");
                           }),
               std::logic_error);
  EXPECT_EQ(calls, 1);
}

TEST(PipeSource, AReadFailureIsAnIoError) {
  EXPECT_THROW(pipe_source(-1, 4096, [](crypto::Bytes) {}), IoError);
}

}  // namespace
}  // namespace riduve::tools

#include "columnar/batch.h"

#include <string>

#include <gtest/gtest.h>

#include "columnar/builder.h"

namespace columnar {
namespace {

TEST(RecordBatch, BufferBytesCountDictionariesAndWholeSharedBuffers) {
  StringDictionaryBuilder words;
  const std::string long_word(5000, 'w');
  for (int i = 0; i < 4; ++i) words.append(i % 2 ? long_word : "short");
  Int32Builder numbers;
  for (int i = 0; i < 4; ++i) numbers.append(i);
  auto word = words.finish();
  auto batch = *RecordBatch::make(schema({field("word", word->type()), field("n", int32())}), 4,
                                  {word, numbers.finish()});
  // The long word lives in the dictionary only: four indices and four numbers besides.
  EXPECT_GE(batch.buffer_bytes(), long_word.size());
  EXPECT_LT(batch.buffer_bytes(), long_word.size() + 200);
  EXPECT_EQ(batch.slice(1, 2).buffer_bytes(), batch.buffer_bytes());
}

}  // namespace
}  // namespace columnar

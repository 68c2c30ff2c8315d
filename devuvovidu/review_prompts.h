// The two fixed coordinator prompts of approved team execution: the text a
// coordinator run gets when the user sent a direction while workers ran, and
// the one it gets when a wave failed in a way only the coordinator can judge.
#ifndef VARNOC_DEVUVOVIDU_REVIEW_PROMPTS_H_
#define VARNOC_DEVUVOVIDU_REVIEW_PROMPTS_H_

#include <string>
#include <string_view>

namespace devuvovidu {

// The fixed prompt, a line feed and `directions` (the user's texts as they
// arrived during approved execution).
std::string DirectionReviewPrompt(std::string_view directions);

// The fixed prompt, a line feed and `summary` (the recorded failure).
std::string ExecutionReviewPrompt(std::string_view summary);

// Which of the two prompts `text` is (it begins with the fixed prompt and
// its line feed): the runner's step in a conversation, not the user's words.
enum class ReviewPromptKind { kNone, kExecution, kDirection };
ReviewPromptKind ReviewPromptKindOf(std::string_view text);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_REVIEW_PROMPTS_H_

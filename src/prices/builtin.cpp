// The price table built into the program, used when no prices.toml can be
// read.
#include "prices/prices.h"

namespace kesh::prices {

std::string_view BuiltInText() {
  static constexpr std::string_view kText = R"toml(# Kesh price table: list prices in US dollars per million tokens.
#
# The four columns mirror the contract's tokens object: input (uncached
# input), output (for Claude, thinking tokens count as output), cache_read and
# cache_write.
#
# The Claude cache columns are derived from the published multipliers: a cache
# read costs 0.1 times the base input rate and a five-minute cache write 1.25
# times. A session that writes one-hour caches (billed at 2 times) is
# therefore under-costed here.
#
# A subscription plan does not bill per token: every figure priced with this
# table is a valuation at list prices, not an invoice. The plan limits are
# the real budget.
#
# Claude Sonnet 5 is priced at its list rate, although an introductory rate of
# 2.00 / 10.00 runs to 2026-08-31.
#
# The rows for the Claude 4, 4.1 and 4.5 models and for GPT-5, 5.1 and 5.2
# are the list prices Anthropic and OpenAI publish for their APIs. The Codex
# rows marked unverified are order-of-magnitude placeholders, to be replaced
# by published rates.

effective = "2026-08-18"
currency = "USD"

[[model]]
runtime = "claude"
model = "claude-opus-5"
input = 5.00
output = 25.00
cache_read = 0.50
cache_write = 6.25
verified = true

[[model]]
runtime = "claude"
model = "claude-fable-5"
input = 10.00
output = 50.00
cache_read = 1.00
cache_write = 12.50
verified = true

[[model]]
runtime = "claude"
model = "claude-opus-4-8"
input = 5.00
output = 25.00
cache_read = 0.50
cache_write = 6.25
verified = true

[[model]]
runtime = "claude"
model = "claude-opus-4-7"
input = 5.00
output = 25.00
cache_read = 0.50
cache_write = 6.25
verified = true

[[model]]
runtime = "claude"
model = "claude-opus-4-6"
input = 5.00
output = 25.00
cache_read = 0.50
cache_write = 6.25
verified = true

[[model]]
runtime = "claude"
model = "claude-sonnet-5"
input = 3.00
output = 15.00
cache_read = 0.30
cache_write = 3.75
verified = true

[[model]]
runtime = "claude"
model = "claude-sonnet-4-6"
input = 3.00
output = 15.00
cache_read = 0.30
cache_write = 3.75
verified = true

[[model]]
runtime = "claude"
model = "claude-sonnet-4-5"
input = 3.00
output = 15.00
cache_read = 0.30
cache_write = 3.75
verified = true

[[model]]
runtime = "claude"
model = "claude-opus-4-5"
input = 5.00
output = 25.00
cache_read = 0.50
cache_write = 6.25
verified = true

[[model]]
runtime = "claude"
model = "claude-opus-4-1"
input = 15.00
output = 75.00
cache_read = 1.50
cache_write = 18.75
verified = true

# The Claude 4 rows carry the dated ids the transcripts record: an undated
# claude-opus-4 row would lend its rate to every later Opus 4 without a row.
[[model]]
runtime = "claude"
model = "claude-opus-4-20250514"
input = 15.00
output = 75.00
cache_read = 1.50
cache_write = 18.75
verified = true

[[model]]
runtime = "claude"
model = "claude-sonnet-4-20250514"
input = 3.00
output = 15.00
cache_read = 0.30
cache_write = 3.75
verified = true

[[model]]
runtime = "claude"
model = "claude-haiku-4-5"
input = 1.00
output = 5.00
cache_read = 0.10
cache_write = 1.25
verified = true

# The dated id is the one the transcripts record; the undated row still
# prices other dated ids by their leading part.
[[model]]
runtime = "claude"
model = "claude-haiku-4-5-20251001"
input = 1.00
output = 5.00
cache_read = 0.10
cache_write = 1.25
verified = true

# OpenAI bills no cache writes. Codex records ids such as gpt-5-codex and
# gpt-5.1-codex-max, priced by their leading row; each cheaper mini or nano
# tier has a row of its own, so none of them takes the full rate.
[[model]]
runtime = "codex"
model = "gpt-5"
input = 1.25
output = 10.00
cache_read = 0.125
cache_write = 0.0
verified = true

[[model]]
runtime = "codex"
model = "gpt-5-mini"
input = 0.25
output = 2.00
cache_read = 0.025
cache_write = 0.0
verified = true

[[model]]
runtime = "codex"
model = "gpt-5-codex-mini"
input = 0.25
output = 2.00
cache_read = 0.025
cache_write = 0.0
verified = true

[[model]]
runtime = "codex"
model = "gpt-5-nano"
input = 0.05
output = 0.40
cache_read = 0.005
cache_write = 0.0
verified = true

[[model]]
runtime = "codex"
model = "gpt-5.1"
input = 1.25
output = 10.00
cache_read = 0.125
cache_write = 0.0
verified = true

[[model]]
runtime = "codex"
model = "gpt-5.1-codex-mini"
input = 0.25
output = 2.00
cache_read = 0.025
cache_write = 0.0
verified = true

[[model]]
runtime = "codex"
model = "gpt-5.2"
input = 1.75
output = 14.00
cache_read = 0.175
cache_write = 0.0
verified = true

[[model]]
runtime = "codex"
model = "gpt-6.1-sol"
input = 1.25
output = 10.00
cache_read = 0.125
cache_write = 0.0
verified = false
note = "PLACEHOLDER — check against published OpenAI pricing"

[[model]]
runtime = "codex"
model = "gpt-6-astra"
input = 1.25
output = 10.00
cache_read = 0.125
cache_write = 0.0
verified = false
note = "PLACEHOLDER — check against published OpenAI pricing"

[[model]]
runtime = "codex"
model = "gpt-5.6-sol"
input = 1.25
output = 10.00
cache_read = 0.125
cache_write = 0.0
verified = false
note = "PLACEHOLDER — check against published OpenAI pricing"

[[model]]
runtime = "codex"
model = "gpt-5.6-luna"
input = 1.25
output = 10.00
cache_read = 0.125
cache_write = 0.0
verified = false
note = "PLACEHOLDER — check against published OpenAI pricing"
)toml";
  return kText;
}

}  // namespace kesh::prices

#pragma once
// Which review section an output row belongs to, by its class, its review
// decision and its family. Pure functions over one row, safe from any thread.

#include "wire/topics_outputs.h"

namespace kesh::outputs {

// Whether the row's review class is prominent: none of "routine",
// "working" and "document".
bool Prominent(const wire::Output& row);
// Whether the row's in-review flag is decided and set.
bool InReview(const wire::Output& row);
// A row other than a pull request, neither reviewed nor superseded, of a
// prominent class, and not an announcement never found on disk.
bool InReviewQueue(const wire::Output& row);
// A pull request, neither reviewed nor superseded, of a prominent class,
// whose state is "open", "closed" or "merged".
bool InPullRequestSection(const wire::Output& row);
// A row of the review queue whose family is marked routine.
bool RoutineMember(const wire::Output& row);

}  // namespace kesh::outputs

// The prompt document built in, its sections, and the two prompts composed
// from them.
#include "strips/prompts.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "strips/image.h"

namespace kesh::strips {
namespace {

TEST(Prompts, TheBuiltInDocumentHasItsFiveSections) {
  // Stops here with the error's own text if the built-in document does not pass, because the loop
  // below reads through the pointer.
  Result<const Sections*> s = mustSections();
  ASSERT_TRUE(s) << s.error().text();
  for (const char* name : {"Look", "Voice", "Lettering", "Script instructions", "Picture instructions"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE((*s)->contains(name));
    EXPECT_FALSE(TrimSpace((*s)->at(name)).empty());
  }
  EXPECT_TRUE(BuiltInPrompt().starts_with("# Comic strip prompts\n"));
  Result<Raster> sheet = DecodePicture(CharacterSheet());
  ASSERT_TRUE(sheet) << sheet.error().text();
  EXPECT_EQ(sheet->width, 1200);
  EXPECT_EQ(sheet->height, 800);
}

TEST(Prompts, SectionsAndTheStartCheck) {
  // Only a line that opens with "## " starts a section. "##NoSpace" comes before the first section
  // and is dropped with the title; "##not either" stays in Look's body.
  const std::string doc =
      "# Title\nnot a section\n##NoSpace\n## Look\n\n  ink  \n##not either\n## Voice \nwry\n## Lettering\ncaps\n"
      "## Script instructions\nwrite\n## Picture instructions\ndraw\n";
  Sections s = parseSections(doc);
  EXPECT_EQ(s.size(), 5u);
  // The blank line and indent ahead of the body are trimmed, but the two spaces after ink lie
  // inside it and stay.
  EXPECT_EQ(s["Look"], "ink  \n##not either");
  EXPECT_EQ(s["Voice"], "wry");
  EXPECT_TRUE(checkSections(s));

  s.erase("Voice");
  Status missing = checkSections(s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "strips: prompt.md has no \"## Voice\" section");
  // A body of white space alone fails like an absent section.
  s["Voice"] = " \n\t";
  EXPECT_FALSE(checkSections(s));
}

TEST(Prompts, ScriptPromptParts) {
  // The sections must outlive the Result that hands them over, since this reference is used after
  // that temporary is gone.
  const Sections& s = **mustSections();
  const std::string head = s.at("Script instructions") + "\n\n" + s.at("Voice") + "\n\n" + s.at("Lettering") + "\n\n";

  // An empty third argument leaves out the paragraph on an earlier point.
  EXPECT_EQ(ScriptPrompt("\n\n  the record \n\n", true, ""),
            head + "The plan is done.\n\nThe plan's record:\n\nthe record\n");
  EXPECT_EQ(ScriptPrompt("rec", false, "«Ship the beta»"),
            head +
                "The plan is not done: the last caption of panel 3 is TO BE CONTINUED.\n\n"
                "This strip is of an earlier point in the plan: panel 3 is where the plan stood when it reached "
                "the milestone «Ship the beta». Tell nothing that the record shows happened after it.\n\n"
                "The plan's record:\n\nrec\n");
  // The picture prompt takes Look where the script prompt takes Voice.
  EXPECT_EQ(PicturePrompt("\nPANEL 1: a desk\n"),
            s.at("Picture instructions") + "\n\n" + s.at("Look") + "\n\n" + s.at("Lettering") +
                "\n\nThe script:\n\nPANEL 1: a desk\n");
}

}  // namespace
}  // namespace kesh::strips

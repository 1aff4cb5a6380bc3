/*
 * Checks the answers of MessageBox with the default sink, a scoped sink and the scripted sink,
 * plus the cautious answer used when nobody can choose. Sinks are process-wide, so each test
 * installs one only for a scope and leaves the default behind for the next.
 */
#include "platform/messagebox/messagebox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zqplatform;

TEST(MessageBox, DefaultSinkAnswersDefaultButton)
{
    struct Case { unsigned type; int answer; };
    for (Case c : {Case{ZQ_MB_OK | ZQ_MB_ICONEXCLAMATION, ZQ_IDOK}, Case{ZQ_MB_OKCANCEL | ZQ_MB_ICONQUESTION, ZQ_IDOK},
                   Case{ZQ_MB_YESNO, ZQ_IDYES}, Case{ZQ_MB_RETRYCANCEL, ZQ_IDRETRY},
                   // The delete-character question defaults to No.
                   Case{ZQ_MB_YESNO | ZQ_MB_ICONQUESTION | ZQ_MB_DEFBUTTON2, ZQ_IDNO},
                   Case{ZQ_MB_OKCANCEL | ZQ_MB_DEFBUTTON2, ZQ_IDCANCEL},
                   Case{ZQ_MB_YESNOCANCEL | ZQ_MB_DEFBUTTON3, ZQ_IDCANCEL},
                   // A default button the set does not have falls back to the first.
                   Case{ZQ_MB_OK | ZQ_MB_DEFBUTTON2, ZQ_IDOK}, Case{ZQ_MB_YESNO | ZQ_MB_DEFBUTTON3, ZQ_IDYES}}) {
        // The default sink writes to standard error, so capturing it shows that both texts were
        // written and keeps the test log quiet.
        testing::internal::CaptureStderr();
        EXPECT_EQ(MessageBox("the text", "the caption", c.type), c.answer) << c.type;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("the caption"), std::string::npos);
        EXPECT_NE(err.find("the text"), std::string::npos);
    }
}

TEST(MessageBox, ScriptedSinkRecordsAndAnswersThenRestores)
{
    std::vector<std::string> seen;
    std::vector<int> script{ZQ_IDCANCEL, ZQ_IDOK};
    {
        CZQScopedMessageBoxSink scope([&](const char* caption, const char* text, unsigned type) {
            seen.push_back(std::string(caption) + "|" + text + "|" + std::to_string(type));
            // There is one scripted answer per box; a third box inside this scope would find the
            // script empty.
            int answer = script.front();
            script.erase(script.begin());
            return answer;
        });
        EXPECT_EQ(MessageBox("first", "Cap", ZQ_MB_OKCANCEL), ZQ_IDCANCEL);
        EXPECT_EQ(MessageBox("second", nullptr, ZQ_MB_OK), ZQ_IDOK);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "Cap|first|1");
    // A null caption arrives at the sink as "Error", and the type ZQ_MB_OK prints as 0.
    EXPECT_EQ(seen[1], "Error|second|0");
    // The default sink is back: no more recordings.
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox("third", "Cap", ZQ_MB_OK), ZQ_IDOK);
    testing::internal::GetCapturedStderr();
    // Still two entries, so the third box did not reach the removed sink.
    EXPECT_EQ(seen.size(), 2u);
}

TEST(MessageBox, SafeAnswerCommitsToNothing)
{
    struct Case { unsigned type; int answer; };
    for (Case c : {Case{ZQ_MB_OK, ZQ_IDOK}, Case{ZQ_MB_OKCANCEL, ZQ_IDCANCEL}, Case{ZQ_MB_YESNO, ZQ_IDNO},
                   Case{ZQ_MB_YESNOCANCEL, ZQ_IDCANCEL}, Case{ZQ_MB_RETRYCANCEL, ZQ_IDCANCEL}})
        EXPECT_EQ(SafeMessageBoxAnswer(c.type), c.answer) << c.type;
}

TEST(MessageBox, ScriptedSinkFallsBackToDefaultButton)
{
    CZQScriptedMessageBoxSink sink({ZQ_IDYES});
    // The scripted Yes wins over the default button, which is No here.
    EXPECT_EQ(MessageBox("delete?", "Cap", ZQ_MB_YESNO | ZQ_MB_DEFBUTTON2), ZQ_IDYES);
    // The script is used up, so button index 1 of Yes/No answers: No.
    EXPECT_EQ(MessageBox("delete?", "Cap", ZQ_MB_YESNO | ZQ_MB_DEFBUTTON2), ZQ_IDNO);
    EXPECT_EQ(MessageBox("retry?", "Cap", ZQ_MB_RETRYCANCEL), ZQ_IDRETRY);
    auto boxes = sink.GetBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[1].m_text, "delete?");
    // The record holds the answer actually given, including one that came from the default.
    EXPECT_EQ(boxes[1].m_answer, ZQ_IDNO);
}

// The PAM conversation function and the terminal name taken from a
// securetty file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>

#include "LogRecorder.h"
#include "TestSupport.h"
#include "at_memory.h"
#include "authpam.h"

namespace {

using plugintest::logged;
using plugintest::logText;

// Feeds lists of prompts to the PAM conversation function and checks who answers: the user name or
// password from the stream, the caller's callback, or nobody. The Conversation fixture holds that
// data, and talk() builds the PAM messages, makes the call, turns the responses into strings and
// frees them. Tests steer it through withCaller, through the Caller's answer and result, and by
// emptying user or password before the call. The second half writes securetty files and checks
// which terminal name at_pam_choose_tty() takes from them.
struct Prompt {
    int style;
    const char* text;
};

// Caller callbacks that record what they were asked.
struct Caller {
    // Prompts and released answers are kept in the order of the calls. A result other than 0 makes
    // the callback refuse, but the prompt is still recorded.
    std::vector<std::string> asked;
    std::vector<std::string> released;
    int result = 0;
    std::string answer = "from-caller";

    static int callback(void* context, const char* prompt, int length, char** answer, int* answer_length)
    {
        Caller* self = static_cast<Caller*>(context);
        // The text is copied by the given length, so a wrong length shows up when a test compares
        // the prompts.
        self->asked.emplace_back(prompt, size_t(length));
        if (self->result != 0)
            return self->result;
        *answer = strdup(self->answer.c_str());
        *answer_length = int(self->answer.size());
        return 0;
    }
    // The answer was made with strdup, so free is its counterpart. The text has to be recorded
    // before that, since it is gone afterwards.
    static void release(void* context, char* answer)
    {
        static_cast<Caller*>(context)->released.push_back(answer);
        free(answer);
    }
};

class Conversation : public ::testing::Test {
protected:
    at_string_t user{nullptr, 0}, password{nullptr, 0};
    Caller caller;
    zelkat_authinfo1_t info = {};
    // While this is false the conversation gets no caller information at all, and a prompt that
    // the stream cannot answer has nobody else to go to.
    bool withCaller = false;

    void SetUp() override
    {
        at_strinit(&user, "alice");
        at_strinit(&password, "s3cret");
        info.context = &caller;
        info.callback = &Caller::callback;
        info.release = &Caller::release;
        plugintest::clearLog();
    }
    void TearDown() override
    {
        at_strfini(&user);
        at_strfini(&password);
    }

    // PAM_SUCCESS with the responses ("<none>" for a NULL one), or the error.
    int talk(const std::vector<Prompt>& prompts, std::vector<std::string>* answers)
    {
        // The messages are created in full before their addresses are taken. Growing this vector
        // later could move them and leave the pointers in the second one dangling.
        std::vector<pam_message> storage(prompts.size());
        std::vector<const pam_message*> messages;
        for (size_t i = 0; i < prompts.size(); ++i) {
            storage[i].msg_style = prompts[i].style;
            storage[i].msg = prompts[i].text;
            messages.push_back(&storage[i]);
        }
        at_pam_conv_data_t data = {nullptr, withCaller ? &info : nullptr, &user, &password};
        // The invalid start value proves that a failed call really writes null, as an untouched
        // pointer would not compare equal to it.
        pam_response* responses = reinterpret_cast<pam_response*>(0x1);
        int rc = zelkat_pam_callback(int(prompts.size()), messages.data(), &responses, &data);
        if (rc != PAM_SUCCESS) {
            EXPECT_EQ(responses, nullptr) << "a failed conversation hands out nothing";
            return rc;
        }
        answers->clear();
        for (size_t i = 0; i < prompts.size(); ++i) {
            // Responses keep the positions of their messages, so a message without an answer has a
            // null text in its place and must be tested for it.
            answers->push_back(responses[i].resp ? responses[i].resp : "<none>");
            EXPECT_EQ(responses[i].resp_retcode, 0);
            // By the PAM convention the texts and the array are allocated with malloc and belong
            // to whoever started the conversation. They must therefore be copies, never the
            // fixture's strings.
            free(responses[i].resp);
        }
        free(responses);
        return rc;
    }
};

// As decided: the password goes to every prompt that hides its answer,
// whatever its text or language, and to no echoed prompt.
TEST_F(Conversation, PasswordToEveryEchoOffPromptInAnyLanguage)
{
    // One literal is split in two because a hex escape takes in as many hex digits as follow, and
    // the letter "a" after it is one.
    const char* const kPrompts[] = {"Password: ", "New password for alice: ", "Passwort: ", "Mot de passe : ",
                                    "Contrase\xc3\xb1" "a: ", "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c: ",
                                    "PIN: ", ""};
    // The caller would answer "from-caller", so getting "s3cret" shows that the password from the
    // stream goes first.
    withCaller = true;
    for (const char* prompt : kPrompts) {
        std::vector<std::string> a;
        ASSERT_EQ(talk({{PAM_PROMPT_ECHO_OFF, prompt}}, &a), PAM_SUCCESS) << prompt;
        EXPECT_EQ(a, std::vector<std::string>{"s3cret"}) << prompt;
    }
    EXPECT_TRUE(caller.asked.empty()) << "the caller is not asked for what the stream holds";
    EXPECT_TRUE(logged(3, "zelkat_pam_callback: message Passwort: ")) << logText();
}

TEST_F(Conversation, PromptsNobodyAnswersFailWithoutGivingThePassword)
{
    std::vector<std::string> a;
    const Prompt cases[] = {
        {PAM_PROMPT_ECHO_ON, "Password: "},        // echoed: never the password
        {PAM_PROMPT_ECHO_ON, "Passwort: "},
        {PAM_PROMPT_ECHO_ON, "Your favourite colour? "},
        {PAM_BINARY_PROMPT, "binary"},
    };
    for (const Prompt& p : cases) {
        // The log is emptied for each prompt, so the line found below belongs to this one.
        plugintest::clearLog();
        EXPECT_EQ(talk({p}, &a), PAM_CONV_ERR) << p.text;
        EXPECT_TRUE(logged(1, std::string("zelkat_pam_callback: no talk back for message ") + p.text)) << logText();
    }
}

TEST_F(Conversation, EmptyPasswordIsNeverAnAnswer)
{
    // Freeing the string leaves the stream without a password. The same prompt then fails when
    // there is no caller and goes to the caller when there is one.
    at_strfini(&password);
    std::vector<std::string> a;
    EXPECT_EQ(talk({{PAM_PROMPT_ECHO_OFF, "Password: "}}, &a), PAM_CONV_ERR);
    withCaller = true;
    ASSERT_EQ(talk({{PAM_PROMPT_ECHO_OFF, "Password: "}}, &a), PAM_SUCCESS);
    EXPECT_EQ(a, std::vector<std::string>{"from-caller"});
}

TEST_F(Conversation, UserNameToTheUserNamePrompt)
{
    std::vector<std::string> a;
    ASSERT_EQ(talk({{PAM_PROMPT_ECHO_ON, "Please enter user name: "}}, &a), PAM_SUCCESS);
    EXPECT_EQ(a, std::vector<std::string>{"alice"});
    // The space at the end is missing here, which is enough to make it an ordinary echoed prompt.
    EXPECT_EQ(talk({{PAM_PROMPT_ECHO_ON, "Please enter user name:"}}, &a), PAM_CONV_ERR) << "the text must match exactly";
    at_strfini(&user);
    // Even the exact text gets no answer once the user name is empty.
    EXPECT_EQ(talk({{PAM_PROMPT_ECHO_ON, "Please enter user name: "}}, &a), PAM_CONV_ERR);
}

TEST_F(Conversation, InformationAndErrorMessagesAreLoggedAndAnsweredEmpty)
{
    std::vector<std::string> a;
    ASSERT_EQ(talk({{PAM_TEXT_INFO, "Last login: never"},
                    {PAM_ERROR_MSG, "Password will expire soon"},
                    {PAM_PROMPT_ECHO_OFF, "Password: "},
                    {PAM_PROMPT_ECHO_ON, "Please enter user name: "}},
                   &a),
              PAM_SUCCESS);
    // Messages that ask nothing take up a place but get no text, and they do not stop the prompts
    // after them from being answered.
    EXPECT_EQ(a, (std::vector<std::string>{"<none>", "<none>", "s3cret", "alice"}));
    // The types in the log are the PAM constants as numbers: 4 is PAM_TEXT_INFO and 3 is
    // PAM_ERROR_MSG. Both kinds are logged at level 1.
    EXPECT_TRUE(logged(1, "zelkat_pam_callback: pam error type 4, message Last login: never")) << logText();
    EXPECT_TRUE(logged(1, "zelkat_pam_callback: pam error type 3, message Password will expire soon")) << logText();
}

TEST_F(Conversation, OtherPromptsGoToTheCaller)
{
    withCaller = true;
    std::vector<std::string> a;
    // The stream holds a password here, yet the echoed "Password: " still goes to the caller.
    ASSERT_EQ(talk({{PAM_PROMPT_ECHO_ON, "Token: "}, {PAM_PROMPT_ECHO_ON, "Password: "}}, &a), PAM_SUCCESS);
    EXPECT_EQ(a, (std::vector<std::string>{"from-caller", "from-caller"}));
    EXPECT_EQ(caller.asked, (std::vector<std::string>{"Token: ", "Password: "}));
    // Both answers were handed back and freed, while talk() could still read and free the
    // responses, so those are copies.
    EXPECT_EQ(caller.released, (std::vector<std::string>{"from-caller", "from-caller"}));
    // Without a password in the stream an echo-off prompt is the caller's too.
    at_strfini(&password);
    ASSERT_EQ(talk({{PAM_PROMPT_ECHO_OFF, "PIN: "}}, &a), PAM_SUCCESS);
    EXPECT_EQ(caller.asked.back(), "PIN: ");
}

TEST_F(Conversation, CallerRefusingFailsTheConversation)
{
    withCaller = true;
    caller.result = -1;
    std::vector<std::string> a;
    // The first prompt can be answered from the stream, the second is refused. The whole
    // conversation fails, and talk() checks that the password already given for the first one is
    // not handed out.
    EXPECT_EQ(talk({{PAM_PROMPT_ECHO_OFF, "Password: "}, {PAM_PROMPT_ECHO_ON, "Token: "}}, &a), PAM_CONV_ERR);
    EXPECT_TRUE(logged(1, "zelkat_pam_callback: failed to get response for message Token: ")) << logText();
}

TEST_F(Conversation, EmptyCallerAnswerGivesNoResponse)
{
    withCaller = true;
    caller.answer = "";
    std::vector<std::string> a;
    ASSERT_EQ(talk({{PAM_PROMPT_ECHO_ON, "Token: "}}, &a), PAM_SUCCESS);
    // An answer of length 0 counts as success with a null response, unlike a refusal, which ends
    // the conversation.
    EXPECT_EQ(a, std::vector<std::string>{"<none>"});
    EXPECT_EQ(caller.released, std::vector<std::string>{""}) << "the caller's answer is handed back";
}

TEST_F(Conversation, ReleaseFunctionIsOptional)
{
    withCaller = true;
    // This buffer is not from the heap, so freeing it would be an error: without a release
    // function the answer has to be left alone. It is static so that the lambda can use it without
    // a capture, which it needs to convert to a plain function pointer.
    static char kept[] = "kept-answer";
    info.release = nullptr;
    info.callback = [](void*, const char*, int, char** answer, int* length) {
        *answer = kept;
        *length = int(strlen(kept));
        return 0;
    };
    std::vector<std::string> a;
    ASSERT_EQ(talk({{PAM_PROMPT_ECHO_ON, "Token: "}}, &a), PAM_SUCCESS);
    EXPECT_EQ(a, std::vector<std::string>{"kept-answer"});
    EXPECT_STREQ(kept, "kept-answer");
}

// A null text is passed over with an empty response, even though the prompt is echoed and no
// caller is set. The same style with a text fails in that situation.
TEST_F(Conversation, MessageWithoutTextGetsNoResponse)
{
    std::vector<std::string> a;
    ASSERT_EQ(talk({{PAM_PROMPT_ECHO_ON, nullptr}, {PAM_PROMPT_ECHO_OFF, "Password: "}}, &a), PAM_SUCCESS);
    EXPECT_EQ(a, (std::vector<std::string>{"<none>", "s3cret"}));
}

TEST_F(Conversation, InvalidCalls)
{
    pam_response* r = nullptr;
    const pam_message m = {PAM_PROMPT_ECHO_OFF, "Password: "};
    const pam_message* mp = &m;
    // The calls leave out, in turn, the conversation data, the messages by a count of 0, and the
    // message array.
    EXPECT_EQ(zelkat_pam_callback(1, &mp, &r, nullptr), PAM_CONV_ERR);
    at_pam_conv_data_t data = {nullptr, nullptr, &user, &password};
    EXPECT_EQ(zelkat_pam_callback(0, &mp, &r, &data), PAM_CONV_ERR);
    EXPECT_EQ(zelkat_pam_callback(1, nullptr, &r, &data), PAM_CONV_ERR);
    EXPECT_EQ(r, nullptr);
    // The spelling is that of the logged message, so it has to stay as it is for the comparison to
    // work.
    EXPECT_TRUE(logged(1, "zelkat_pam_callback: invalid paramters")) << logText();
}

// ---- terminal name ----

std::string ttyFrom(const std::string& content)
{
    zebtest::TempDir dir("securetty");
    std::string path = dir.file("securetty");
    zebtest::writeFile(path, content);
    char* tty = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(at_pam_choose_tty(path.c_str(), &tty), 0);
    std::string out = tty ? tty : "<none>";
    // The name was allocated for the caller, so it goes back through at_free and not through free.
    at_free(tty);
    return out;
}

struct TtyCase {
    const char* title;
    std::string content;
    const char* tty;
};

// Blanks around a name are removed before it is looked at. The first name wins unless some line is
// exactly "console", which cancels the choice even when it comes after other names. A "#" starts a
// comment just at the beginning of a line, after any blanks, and is part of the name elsewhere.
const TtyCase kTtyCases[] = {
    {"comments then two terminals", "# local terminals\n#tty0\ntty1\ntty2\n", "tty1"},
    {"console after the first", "tty1\ntty2\nconsole\n", "<none>"},
    {"console first", "console\ntty1\n", "<none>"},
    {"console with blanks around it", "tty1\n   console \t\n", "<none>"},
    {"blanks around a name", "\n  \t tty3 \t \n tty4\n", "tty3"},
    {"indented comment", "   # tty9\nttyS0\n", "ttyS0"},
    {"comment mark after a name belongs to it", "tty1#x\n", "tty1#x"},
    {"only comments and blanks", "#a\n\n   \n\t\n", "<none>"},
    {"empty file", "", "<none>"},
    {"no final line end", "pts/0", "pts/0"},
    {"consoles is not console", "consoles\n", "consoles"},
    {"line longer than one read is read in parts", std::string(130, 'a') + "\n", nullptr},
};

class TerminalName : public ::testing::TestWithParam<TtyCase> {};

TEST_P(TerminalName, FirstTerminalUnlessConsoleIsListed)
{
    const TtyCase& c = GetParam();
    // The long line has 130 characters and the expected name has 126: the first part read becomes
    // the name, and the other four characters are not joined to it.
    std::string want = c.tty ? c.tty : std::string(126, 'a');
    EXPECT_EQ(ttyFrom(c.content), want) << c.title;
}

INSTANTIATE_TEST_SUITE_P(Table, TerminalName, ::testing::ValuesIn(kTtyCases));

// A missing file counts like an empty one: the call returns 0 and sets the name to null. The
// OpenSSL error queue is cleared first, so an entry found at the end could come from this call
// alone.
TEST(TerminalNameFile, MissingFileNamesNoTerminalAndLeavesNoError)
{
    ERR_clear_error();
    char* tty = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(at_pam_choose_tty("/nonexistent/securetty", &tty), 0);
    EXPECT_EQ(tty, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

}  // namespace

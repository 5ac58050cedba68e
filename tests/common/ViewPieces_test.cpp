#include "ViewPieces.h"

#include "JSONGenerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A view that writes the given pieces, each in writes of at most step bytes.
class ScriptedView : public ViewPieces {
public:
    ScriptedView(std::vector<std::string> pieces, size_t step) : pieces_(std::move(pieces)), step_(step) {}
    bool write_next(JSONWriter& out) override
    {
        const std::string& p = pieces_[next_];
        for (size_t at = 0; at < p.size(); at += step_)
            out.put(p.data() + at, std::min(step_, p.size() - at));
        return ++next_ < pieces_.size();
    }

private:
    std::vector<std::string> pieces_;
    size_t step_;
    size_t next_ = 0;
};

std::string pattern(size_t n, char first)
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(first + i % 23);
    return s;
}

std::string take(char* text)
{
    EXPECT_NE(nullptr, text);
    std::string s = text != nullptr ? text : "";
    delete[] text;
    return s;
}

// Each piece is exactly what the view wrote for it, whatever its size against
// the writer's staging and the buffer's growth, an empty one included; the
// whole view is the pieces one after the other.
TEST(ViewPieces, EachPieceIsWhatTheViewWrote)
{
    const size_t sizes[] = {227, 0, 1, 255, 256, 1023, 4095, 4096, 4097, 8191, 8193, 70000, 3};
    for (size_t step : {(size_t)1, (size_t)100, (size_t)5000}) {
        std::vector<std::string> pieces;
        std::string all;
        char first = 'A';
        for (size_t n : sizes) {
            pieces.push_back(pattern(n, first++));
            all += pieces.back();
        }
        ScriptedView* v = new ScriptedView(pieces, step);
        bool more = true;
        for (size_t i = 0; i < pieces.size(); i++) {
            ASSERT_TRUE(more) << i;
            std::string got = take(v->next_piece(more));
            EXPECT_EQ(pieces[i].size(), got.size()) << "piece " << i << ", writes of " << step;
            EXPECT_EQ(pieces[i], got) << "piece " << i << ", writes of " << step;
        }
        EXPECT_FALSE(more);
        delete v;
        ScriptedView whole(pieces, step);
        EXPECT_EQ(all, take(whole.whole())) << "writes of " << step;
    }
    ScriptedView nothing({""}, 1);
    EXPECT_EQ("", take(nothing.whole()));
}

}  // namespace

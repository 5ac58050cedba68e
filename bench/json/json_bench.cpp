// Parses a ~10 MB snapshot-like document (thousands of service-group objects
// with names, states, lists and nested attributes) with our parser and data
// extractor and with RapidJSON's DOM parser, and generates it again with our
// generator and RapidJSON's writer; prints the time ratios at the end.
//
// Our string buffer is bounded at 256 KiB, so the generator writes the
// document one group at a time into a reused buffer; RapidJSON's writer is
// given the same pieces.
#include "JSONDataExtractor.h"
#include "JSONGenerator.h"
#include "JSONParser.h"
#include "Memory.h"
#include "NVList.h"
#include "TAQStrBuffer.h"
#include "VList.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The calling thread's processor time in seconds: on a shared machine the
// time a benchmark waits for a processor is not its own.
double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string make_document(size_t target_bytes)
{
    std::string doc = "{\"ClusterName\" : \"clus_east\",\n\"Version\" : 3,\n\"ServiceGroups\" : [";
    char item[2048];
    for (int i = 0; target_bytes > doc.size(); ++i) {
        std::snprintf(item, sizeof item,
                      "%s{\"Name\" : \"clus_east:app_grp_%d\",\n\"GroupName\" : \"app_grp_%d\",\n"
                      "\"Cluster\" : \"clus_east\",\n\"State\" : %d,\n\"IState\" : 64,\n"
                      "\"IntendedOperationsState\" : 1,\n\"Frozen\" : %s,\n\"Parallel\" : %s,\n"
                      "\"Description\" : \"Application tier %d \\\"primary\\\" C:\\\\apps\\\\tier\",\n"
                      "\"SystemList\" : [\"node%02d\", \"node%02d\", \"node%02d\"],\n"
                      "\"Priorities\" : [%d, %d, %d],\n"
                      "\"Attributes\" : {\"AutoStart\" : true,\n\"OnlineRetryLimit\" : %d,\n"
                      "\"FaultPropagation\" : 1,\n\"Load\" : %d,\n\"Evacuate\" : null,\n\"Ratio\" : 0.75},\n"
                      "\"Dependencies\" : [{\"Parent\" : \"app_grp_%d\",\n\"Child\" : \"db_grp_%d\",\n"
                      "\"Category\" : \"online\",\n\"Location\" : \"global\"}, "
                      "{\"Parent\" : \"app_grp_%d\",\n\"Child\" : \"net_grp_%d\",\n"
                      "\"Category\" : \"offline\",\n\"Location\" : \"local\"}]}",
                      i == 0 ? "" : ", ", i, i, 1 << (i % 5), i % 7 == 0 ? "true" : "false",
                      i % 3 == 0 ? "true" : "false", i, i % 64, (i + 1) % 64, (i + 2) % 64, i % 10, i % 11,
                      i % 12, i % 5, i * 7, i, i, i, i);
        doc += item;
    }
    doc += "]}";
    return doc;
}

const std::string& document()
{
    static const std::string doc = make_document(10u << 20);
    return doc;
}

VList* parse_ours(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    JSONParser parser(copy);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    if (!parser.parse(pe) || !parser.input_complete())
        return nullptr;
    return extractor.extract_data();
}

void BM_ParseOurs(benchmark::State& state)
{
    const std::string& doc = document();
    for (auto _ : state) {
        VList* tree = parse_ours(doc);
        if (tree == nullptr) {
            state.SkipWithError("parse failed");
            return;
        }
        benchmark::DoNotOptimize(tree);
        delete tree;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseRapidJSON(benchmark::State& state)
{
    const std::string& doc = document();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(doc.c_str(), doc.size());
        if (d.HasParseError()) {
            state.SkipWithError("parse failed");
            return;
        }
        benchmark::DoNotOptimize(&d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Releasing the tree alone (its parse is not timed): the teardown's share
// of the parse into the tree.
void BM_ReleaseOurs(benchmark::State& state)
{
    const std::string& doc = document();
    for (auto _ : state) {
        VList* tree = parse_ours(doc);
        if (tree == nullptr) {
            state.SkipWithError("parse failed");
            return;
        }
        double start = thread_seconds();
        delete tree;
        state.SetIterationTime(thread_seconds() - start);
    }
}

// The scanner and parser alone (no tree), against RapidJSON's reader with a
// handler that keeps nothing: shows how much of the parse is the value
// model's allocations. The heap copy of the text that a reader makes before
// it builds the parser (with the allocator's fill) is not the scanner's
// work and RapidJSON's reader has none, so it is made before the clock
// starts; the parser's construction (the text's length), the parse and
// the release of the text are timed.
void BM_ValidateOurs(benchmark::State& state)
{
    const std::string& doc = document();
    for (auto _ : state) {
        char* copy = new char[doc.size() + 1];
        std::memcpy(copy, doc.c_str(), doc.size() + 1);
        double start = thread_seconds();
        {
            JSONParser parser(copy);
            ParseError pe;
            if (!parser.parse(pe) || !parser.input_complete()) {
                state.SkipWithError("parse failed");
                return;
            }
        }
        state.SetIterationTime(thread_seconds() - start);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The same with the reader's heap copy timed as well.
void BM_ValidateOursWithCopy(benchmark::State& state)
{
    const std::string& doc = document();
    for (auto _ : state) {
        char* copy = new char[doc.size() + 1];
        std::memcpy(copy, doc.c_str(), doc.size() + 1);
        JSONParser parser(copy);
        ParseError pe;
        if (!parser.parse(pe) || !parser.input_complete()) {
            state.SkipWithError("parse failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ValidateRapidJSON(benchmark::State& state)
{
    const std::string& doc = document();
    for (auto _ : state) {
        rapidjson::Reader reader;
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::StringStream in(doc.c_str());
        if (reader.Parse(in, handler).IsError()) {
            state.SkipWithError("parse failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The tracking allocator's share of the tree: the same blocks (types and
// sizes, in the order the tree is built and released) obtained and released
// without building anything. Parse time minus validate time minus this is
// what the value model itself costs.
struct Block {
    s32 type;
    size_t size;
};

void blocks_of_value(const ValueElem* v, std::vector<Block>& out);

// A text held in its element's block adds to that block.
size_t held_text_bytes(const ValueElem* v)
{
    return v->text_held() ? std::strlen(v->getstr()) + 1 : 0;
}

void blocks_of_vlist(const VList* l, std::vector<Block>& out)
{
    out.push_back({MEM_VLIST, sizeof(VList)});
    for (VElem* e = l->head(); e != nullptr; e = e->next()) {
        out.push_back({MEM_VELEM, sizeof(VElem) + held_text_bytes(e->value())});
        blocks_of_value(e->value(), out);
    }
}

void blocks_of_nvlist(const NVList* l, std::vector<Block>& out)
{
    out.push_back({MEM_NVLIST, sizeof(NVList)});
    for (NVElem* e = l->head(); e != nullptr; e = e->next()) {
        // The element's copy of its name lies in the element's block (never
        // less than a pointer's room), and its text behind the name.
        size_t name = std::max(std::strlen(e->name()) + 1, sizeof(char*));
        out.push_back({MEM_NVELEM, sizeof(NVElem) + name + held_text_bytes(e->value())});
        blocks_of_value(e->value(), out);
    }
}

void blocks_of_value(const ValueElem* v, std::vector<Block>& out)
{
    if (v->ref() != 0 || v->text_held())
        return;
    if (v->vtype() == VTYPE_STR && v->getstr() != nullptr)
        out.push_back({MEM_MISC, std::strlen(v->getstr()) + 1});
    else if (v->vtype() == VTYPE_VLIST && v->getvlist() != nullptr)
        blocks_of_vlist(v->getvlist(), out);
    else if (v->vtype() == VTYPE_NVLIST && v->getnvlist() != nullptr)
        blocks_of_nvlist(v->getnvlist(), out);
}

void BM_AllocatorOnly(benchmark::State& state)
{
    // Reserved first: the walk below must not allocate while blocks are counted.
    std::vector<Block> blocks;
    blocks.reserve(4u << 20);
    VList* tree = parse_ours(document());
    if (tree == nullptr) {
        state.SkipWithError("parse failed");
        return;
    }
    s32 live_before = 0;
    for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t)
        live_before += zeb_mem.count(t);
    blocks_of_vlist(tree, blocks);
    delete tree;
    s32 live_after = 0;
    for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t)
        live_after += zeb_mem.count(t);
    // The walk must account for every block the tree held.
    if (static_cast<size_t>(live_before - live_after) != blocks.size()) {
        std::fprintf(stderr, "tree held %d blocks, walk found %zu\n", live_before - live_after, blocks.size());
        state.SkipWithError("tree blocks not accounted for");
        return;
    }
    std::vector<void*> ptrs(blocks.size());
    for (auto _ : state) {
        for (size_t i = 0; i < blocks.size(); ++i)
            ptrs[i] = zeb_mem.get(0, blocks[i].size, blocks[i].type);
        benchmark::DoNotOptimize(ptrs.data());
        for (size_t i = 0; i < blocks.size(); ++i)
            zeb_mem.release(ptrs[i], blocks[i].type);
    }
    state.counters["blocks"] = static_cast<double>(blocks.size());
}

VList* groups_of(VList* tree)
{
    NVElem* e = tree->head()->getnvlist()->inquire("ServiceGroups", false);
    return e != nullptr ? e->getvlist() : nullptr;
}

void BM_GenerateOurs(benchmark::State& state)
{
    VList* tree = parse_ours(document());
    VList* groups = tree != nullptr ? groups_of(tree) : nullptr;
    if (groups == nullptr) {
        state.SkipWithError("no tree");
        delete tree;
        return;
    }
    TAQStrBuffer buf(4096);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (VElem* g = groups->head(); g != nullptr; g = g->next()) {
            buf.reset();
            if (!JSONGenerator::convert(buf, g->getnvlist(), 0)) {
                state.SkipWithError("buffer bound");
                delete tree;
                return;
            }
            bytes += buf.size();
            benchmark::DoNotOptimize(buf.str());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    delete tree;
}

void BM_GenerateRapidJSON(benchmark::State& state)
{
    rapidjson::Document d;
    d.Parse(document().c_str(), document().size());
    const rapidjson::Value& groups = d["ServiceGroups"];
    rapidjson::StringBuffer sb;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const rapidjson::Value& g : groups.GetArray()) {
            sb.Clear();
            rapidjson::Writer<rapidjson::StringBuffer> w(sb);
            g.Accept(w);
            bytes += sb.GetSize();
            benchmark::DoNotOptimize(sb.GetString());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ParseOurs)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_ParseRapidJSON)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_ValidateOurs)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_ValidateOursWithCopy)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_ValidateRapidJSON)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_ReleaseOurs)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_AllocatorOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_GenerateOurs)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_GenerateRapidJSON)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(false);

// Collects every repetition's time; the runs alternate between the
// benchmarks (random interleaving), and the median of each is compared, so
// that a busy moment of a shared machine does not fall on one side only.
// The times compared are processor times: the benchmarks' own for those
// that time themselves (with the thread's clock), the framework's for the
// others.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> times;
    static bool manual(const Run& r)
    {
        const std::string& f = r.run_name.function_name;
        return f == "BM_ValidateOurs" || f == "BM_ReleaseOurs";
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration)
                times[r.run_name.function_name].push_back(manual(r) ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime());
        ConsoleReporter::ReportRuns(runs);
    }
    bool median(const char* name, double& out) const
    {
        auto it = times.find(name);
        if (it == times.end() || it->second.empty())
            return false;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        out = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        return true;
    }
};

void print_ratio(const RatioReporter& rep, const char* what, const char* ours, const char* theirs, double target)
{
    double a, b;
    if (!rep.median(ours, a) || !rep.median(theirs, b)) {
        std::printf("%s: not measured\n", what);
        return;
    }
    std::printf("%-8s  ours %8.2f ms, RapidJSON %8.2f ms, ours/RapidJSON = %.2f (target <= %.1f: %s)\n", what, a, b,
                a / b, target, a / b <= target ? "met" : "not met");
}

} // namespace

int main(int argc, char** argv)
{
    // Repetitions of the benchmarks alternate unless the caller says otherwise.
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    if (!given)
        args.insert(args.begin() + 1, interleave);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    std::printf("document: %zu bytes\n", document().size());
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("medians of alternating runs (processor time):\n");
    print_ratio(rep, "parse", "BM_ParseOurs", "BM_ParseRapidJSON", 2.0);
    print_ratio(rep, "validate", "BM_ValidateOurs", "BM_ValidateRapidJSON", 1.0);
    double with_copy, reader;
    if (rep.median("BM_ValidateOursWithCopy", with_copy) && rep.median("BM_ValidateRapidJSON", reader))
        std::printf("validate with the reader's heap copy of the text: ours %.2f ms, ours/RapidJSON = %.2f\n",
                    with_copy, with_copy / reader);
    double parse, validate, copied, alloc;
    if (rep.median("BM_ParseOurs", parse) && rep.median("BM_ValidateOurs", validate) &&
        rep.median("BM_ValidateOursWithCopy", copied) && rep.median("BM_AllocatorOnly", alloc))
        std::printf("parse split: scan+parse %.2f ms, the reader's copy of the text %.2f ms, tracking allocator "
                    "(tree's blocks) %.2f ms, value model rest %.2f ms\n",
                    validate, copied - validate, alloc, parse - copied - alloc);
    double release;
    if (rep.median("BM_ReleaseOurs", release))
        std::printf("tree release alone (blocks and value model): %.2f ms\n", release);
    print_ratio(rep, "generate", "BM_GenerateOurs", "BM_GenerateRapidJSON", 1.0);
    return 0;
}

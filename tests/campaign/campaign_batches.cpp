// Batch fetches over three batches, and the translations fetch, under every
// failing allocation.
#include "campaign.h"

namespace dvc {
namespace {

// Fifty ids at the default ceiling: three requests of 24, 24 and 2. The lists
// grow through 8 (or 4), 16, 32 and 64 slots and the cache past 32 entries.
//
// What a failure may cost depends on where it falls, so each failure point is
// placed: before the first request; in the reader of batch b (the allocations
// that reader makes on its own, counted from the moment the backend answered);
// or after it, where batch b's records are appended and cached and the next
// request is built. Only a reader may drop a record and still succeed.
template <bool Detail>
void three_batches(TestBackend &be, const std::function<void()> &restart) {
    const char *name = Detail ? "dvmovie_get_details, three batches" : "dvmovie_get_basics, three batches";
    auto element = [](int n) { return Detail ? detail_json(n) : basic_json(n); };
    const size_t first[] = {0, 24, 48, 50};  // index of each batch's first record
    std::string answers[3];
    long reader_allocs[3];
    for (int b = 0; b < 3; ++b) {
        answers[b] = json_array(static_cast<int>(first[b]), static_cast<int>(first[b + 1]), element);
        dvt::alloc::arm(0);
        if (Detail) {
            dv_detail *recs = nullptr;
            uint64_t n = 0;
            EXPECT_EQ(dv_parse_detail_doc(answers[b].c_str(), answers[b].size(), &recs, &n, 1, DV_DETAIL_ALL), 0);
            dvt::alloc::disarm();
            for (uint64_t i = 0; i < n; ++i) dv_free_detail(&recs[i]);
            std::free(recs);
        } else {
            dv_basic *recs = nullptr;
            uint64_t n = 0;
            EXPECT_EQ(dv_parse_basic_doc(answers[b].c_str(), answers[b].size(), &recs, &n, 1), 0);
            dvt::alloc::disarm();
            for (uint64_t i = 0; i < n; ++i) dv_free_basic(&recs[i]);
            std::free(recs);
        }
        reader_allocs[b] = dvt::alloc::count();
    }
    const std::vector<Tokens> ref = Detail ? reference_details(json_array(0, 50, element))
                                           : reference_basics(json_array(0, 50, element));
    std::vector<std::string> id_texts;
    for (int n = 0; n < 50; ++n) id_texts.push_back("tt" + std::to_string(n));
    std::vector<const char *> ids;
    for (const auto &s : id_texts) ids.push_back(s.c_str());
    long answered[3] = {};     // allocations counted when each request was answered
    long answered_at0[3] = {};  // the same in the run without failures
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        restart();
        for (int b = 0; b < 3; ++b) {
            Answer a = Answer::ok(answers[b]);
            a.during = [&answered, b] { answered[b] = dvt::alloc::count(); };
            be.then(a);
        }
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = Detail ? dvmovie_get_details(ids.data(), 50, nullptr, 0)
                        : dvmovie_get_basics(ids.data(), 50);
        }
        const bool complete = !dvt::alloc::tripped();
        if (k == 0) std::copy(answered, answered + 3, answered_at0);
        int batch = -1;
        bool in_reader = false;
        for (int b = 0; b < 3; ++b)
            if (k > answered_at0[b]) {
                batch = b;
                in_reader = k <= answered_at0[b] + reader_allocs[b];
            }
        const std::vector<Tokens> got = Detail ? details_now() : basics_now();
        const std::string place = batch < 0 ? "before the first request"
                                  : std::string(in_reader ? "in the reader of batch "
                                                          : "after the reader of batch ") +
                                        std::to_string(batch);
        const std::string at_place = at + " (" + place + ")";
        if (complete) {
            EXPECT_EQ(rc, 0) << at;
            expect_list(got, ref, true, rc, at);
            EXPECT_EQ(g_dv.cache_count, 50u) << at;
        } else if (batch < 0) {
            EXPECT_EQ(rc, DVMOVIE_ENOMEM) << at_place;
            EXPECT_TRUE(got.empty()) << at_place;
        } else if (in_reader) {
            // 8 (the document or the record array) keeps the earlier batches;
            // a record that ran out of memory is dropped or loses one text.
            const size_t before = first[batch];
            ASSERT_GE(got.size(), rc == DVMOVIE_OK ? before : 0) << at_place;
            if (rc == DVMOVIE_ENOMEM) {
                expect_list(got, slice(ref, 0, before), true, 0, at_place);
            } else {
                EXPECT_EQ(rc, DVMOVIE_OK) << at_place;
                expect_list(slice(got, 0, before), slice(ref, 0, before), true, 0, at_place);
                expect_list(slice(got, before, got.size()), slice(ref, before, ref.size()), false,
                            0, at_place);
            }
        } else {
            // An append that fails is 8 with what came before it; a text copy
            // that fails is one text none; a store that fails is not seen.
            if (rc == DVMOVIE_ENOMEM) {
                EXPECT_GE(got.size(), first[batch]) << at_place;
                EXPECT_LE(got.size(), first[batch + 1]) << at_place;
                expect_list(got, ref, false, rc, at_place);
            } else {
                EXPECT_EQ(rc, DVMOVIE_OK) << at_place;
                expect_list(got, ref, false, rc, at_place, false);
            }
        }
        EXPECT_STREQ(dvmovie_last_error(), "") << at;
        EXPECT_EQ(Detail ? dvmovie_basic_count() : dvmovie_detail_count(), 0) << at;
        // The first failing batch is the last one sent.
        if (rc == DVMOVIE_OK) {
            EXPECT_EQ(be.requests.size(), 3u) << at;
        }
        // Only appended records are cached.
        EXPECT_LE(g_dv.cache_count, Detail ? g_dv.details_count : g_dv.basics_count) << at;
        expect_cache_copies(Detail ? std::vector<Tokens>{} : ref, Detail ? ref : std::vector<Tokens>{},
                            complete, at);
        finish_run(at);
    });
}

TEST_F(Campaign, BasicBatches) { three_batches<false>(be, [this] { restart(); }); }
TEST_F(Campaign, DetailBatches) { three_batches<true>(be, [this] { restart(); }); }

// The same fifty ids through a many-request table, every batch in one send
// call and answered in reverse order, once all answered and once with the
// middle batch failing (HTTP 500), whose later answer is released unread. A
// failure anywhere keeps what a reader may drop and what came before it, and
// nothing of a batch after the first that failed.
TEST_F(Campaign, BatchesInFlightTogether) {
    auto answers_for = [](bool detail) {
        auto element = [detail](int n) { return detail ? detail_json(n) : basic_json(n); };
        return std::vector<std::string>{json_array(0, 24, element), json_array(24, 48, element),
                                        json_array(48, 50, element)};
    };
    std::vector<std::string> id_texts;
    for (int n = 0; n < 50; ++n) id_texts.push_back("tt" + std::to_string(n));
    std::vector<const char *> ids;
    for (const auto &s : id_texts) ids.push_back(s.c_str());
    for (int detail = 0; detail < 2; ++detail) {
        for (int failing = 0; failing < 2; ++failing) {
            const std::string name = std::string(detail ? "dvmovie_get_details" : "dvmovie_get_basics") +
                                     ", three batches in flight" + (failing ? ", the second failing" : "");
            const std::vector<std::string> answers = answers_for(detail);
            const std::string all = detail ? json_array(0, 50, detail_json) : json_array(0, 50, basic_json);
            const std::vector<Tokens> full = detail ? reference_details(all) : reference_basics(all);
            const std::vector<Tokens> ref = failing ? slice(full, 0, 24) : full;
            sweep(name.c_str(), [&](long k) {
                const std::string at = where(name.c_str(), k);
                restart();
                be.reverse = true;
                be.script = [&](const std::string &, const std::string &body) {
                    const int b = body.rfind("tt0,", 0) == 0 ? 0 : body.rfind("tt24,", 0) == 0 ? 1 : 2;
                    if (failing && b == 1) return Answer::ok("{}", 500);
                    return Answer::ok(answers[static_cast<size_t>(b)]);
                };
                be.install_many();
                int32_t rc;
                {
                    dvt::alloc::Armed armed(k);
                    rc = detail ? dvmovie_get_details(ids.data(), 50, nullptr, 0)
                                : dvmovie_get_basics(ids.data(), 50);
                }
                const bool complete = !dvt::alloc::tripped();
                const std::vector<Tokens> got = detail ? details_now() : basics_now();
                if (complete) {
                    EXPECT_EQ(rc, failing ? DVMOVIE_EHTTP : DVMOVIE_OK) << at;
                    EXPECT_STREQ(dvmovie_last_error(), failing ? "HTTP 500" : "") << at;
                    EXPECT_EQ(be.calls, std::vector<uint64_t>{3}) << at;
                    expect_list(got, ref, true, rc, at);
                } else if (rc == DVMOVIE_ENOMEM) {
                    EXPECT_STREQ(dvmovie_last_error(), "") << at;
                    expect_list(got, ref, false, rc, at);
                } else {
                    // A record a reader dropped, or a text it lost, and the
                    // fetch went on as without the failure.
                    EXPECT_EQ(rc, failing ? DVMOVIE_EHTTP : DVMOVIE_OK) << at;
                    expect_list(got, ref, false, DVMOVIE_OK, at);
                }
                EXPECT_EQ(detail ? dvmovie_basic_count() : dvmovie_detail_count(), 0) << at;
                EXPECT_LE(got.size(), ref.size()) << at;
                EXPECT_LE(g_dv.cache_count, got.size()) << at;
                expect_cache_copies(detail ? std::vector<Tokens>{} : ref,
                                    detail ? ref : std::vector<Tokens>{}, complete, at);
                be.script = nullptr;
                be.reverse = false;
                be.calls.clear();
                finish_run(at);
            });
        }
    }
}

TEST_F(Campaign, Translations) {
    const char *name = "dvmovie_get_translations";
    const std::string body = json_array(0, 6, trans_json);
    const std::vector<Tokens> ref = reference_trans(body);
    const char *ids[] = {"tt0", "tt1", nullptr, "tt2", "tt3", "tt4", "tt5"};
    sweep(name, [&](long k) {
        const std::string at = where(name, k);
        restart();
        be.then(Answer::ok(body));
        int32_t rc;
        {
            dvt::alloc::Armed armed(k);
            rc = dvmovie_get_translations(ids, 7, "zh Hant", nullptr);
        }
        const bool complete = !dvt::alloc::tripped();
        if (complete) {
            EXPECT_EQ(rc, 0) << at;
        } else {
            // A set whose item block cannot be allocated keeps no items and
            // the reading goes on: still a success.
            EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << at << ": rc " << rc;
        }
        EXPECT_STREQ(dvmovie_last_error(), "") << at;
        // Every object of the answer gives a set, whatever ran out.
        expect_list(trans_now(), ref, complete, rc, at, false);
        EXPECT_EQ(g_dv.cache_count, 0u) << at;
        finish_run(at);
    });
}

// Every list of a listed record holds a block exactly when its count is not 0.
struct ExpectSettled {
    std::string at;
    void text(const dvt::Where &, const char *, const char *) {}
    template <class N>
    void number(const dvt::Where &, N, N) {}
    bool list(const dvt::Where &w, const void *block, uint64_t n, const void *, uint64_t,
              uint32_t) {
        EXPECT_EQ(block != nullptr, n != 0) << dvt::to_string(w) << ", " << at;
        return true;
    }
};
template <class R>
void expect_settled(const R *array, uint64_t count, const std::string &at) {
    ExpectSettled cmp{at};
    for (uint64_t i = 0; i < count; ++i) dvt::compare(array[i], array[i], cmp);
}

// Answers whose records have lists without entries, which the readers leave
// as blocks and the lists hold as none: nine records (eight fill the first
// block of the basic list), every other one of them sparse.
std::string sparse_basic(int n) {
    std::string s = std::to_string(n);
    return n % 2 ? "{\"imDbId\":\"tt" + s + "\",\"title\":\"S" + s +
                       "\",\"directors\":[1,null],\"genres\":[],\"ratings\":{}}"
                 : basic_json(n);
}
std::string sparse_detail(int n) {
    std::string s = std::to_string(n);
    return n % 2 ? "{\"imDbId\":\"tt" + s + "\",\"title\":\"S" + s +
                       "\",\"casts\":[7],\"relatedIMDbIds\":[null],\"pictures\":[1],"
                       "\"watchProviders\":[2],\"videos\":[3]}"
                 : detail_json(n);
}
std::string sparse_trans(int n) {
    std::string s = std::to_string(n);
    return n % 2 ? "{\"imDbId\":\"tt" + s + "\",\"items\":[1,null]}" : trans_json(n);
}

TEST_F(Campaign, AnswersWithEmptyLists) {
    const char *ids[] = {"tt0", "tt1", "tt2", "tt3", "tt4", "tt5", "tt6", "tt7", "tt8"};
    for (int kind = 0; kind < 3; ++kind) {
        const char *name = kind == 0   ? "dvmovie_get_basics, empty lists"
                           : kind == 1 ? "dvmovie_get_details, empty lists"
                                       : "dvmovie_get_translations, empty lists";
        const std::string body = json_array(0, 9, kind == 0   ? sparse_basic
                                                  : kind == 1 ? sparse_detail
                                                              : sparse_trans);
        const std::vector<Tokens> ref = kind == 0   ? reference_basics(body)
                                        : kind == 1 ? reference_details(body)
                                                    : reference_trans(body);
        sweep(name, [&](long k) {
            const std::string at = where(name, k);
            restart();
            be.then(Answer::ok(body));
            int32_t rc;
            {
                dvt::alloc::Armed armed(k);
                rc = kind == 0   ? dvmovie_get_basics(ids, 9)
                     : kind == 1 ? dvmovie_get_details(ids, 9, nullptr, 0)
                                 : dvmovie_get_translations(ids, 9, nullptr, nullptr);
            }
            const bool complete = !dvt::alloc::tripped();
            if (complete) {
                EXPECT_EQ(rc, 0) << at;
            } else {
                EXPECT_TRUE(rc == DVMOVIE_OK || rc == DVMOVIE_ENOMEM) << at << ": rc " << rc;
            }
            EXPECT_STREQ(dvmovie_last_error(), "") << at;
            // Only a reader passes over a record, and it reads every set.
            expect_list(kind == 0 ? basics_now() : kind == 1 ? details_now() : trans_now(), ref,
                        complete, rc, at, kind != 2);
            expect_settled(g_dv.basics, g_dv.basics_count, at);
            expect_settled(g_dv.details, g_dv.details_count, at);
            expect_settled(g_dv.translations, g_dv.translations_count, at);
            expect_cache_copies(kind == 0 ? ref : std::vector<Tokens>{},
                                kind == 1 ? ref : std::vector<Tokens>{}, complete, at);
            finish_run(at);
        });
    }
}

}  // namespace
}  // namespace dvc

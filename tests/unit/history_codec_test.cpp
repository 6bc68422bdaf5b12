// The encoding of history records: every record decodes back byte for byte, from chains of any
// length, and a damaged or misplaced row is reported as damaged, never decoded into another record.
#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include <random>

#include "outputs/history/history_codec.h"

namespace {

constexpr std::size_t kRecordSize = 1319;

// Records of one device, one after the other, as a generator makes them.
using Sequence = std::vector<RecordBytes>;

// Each record changes `changed` random bytes of the one before (all of them for the first).
Sequence RandomChanges(std::mt19937& rng, std::size_t count, std::size_t len, std::size_t changed)
{
    Sequence s;
    RecordBytes r(len);
    for (auto& b : r) b = static_cast<unsigned char>(rng());
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < changed && len > 0; ++k)
            r[rng() % len] = static_cast<unsigned char>(rng());
        s.push_back(r);
    }
    return s;
}

// Like a meter: the data id, constant registers, a 32-bit counter pair that counts up, two
// values drifting slowly, and the round's stamp moving by a second.
Sequence MeterRecords(std::size_t count)
{
    Sequence s;
    RecordBytes r(kRecordSize);
    r[0] = 0xe9;  // data id 1001
    r[1] = 0x03;
    for (std::size_t i = 4; i < 1312; i += 2) r[i] = static_cast<unsigned char>(i * 7);
    uint32_t counter = 123456;
    uint16_t drift = 2300;
    for (std::size_t i = 0; i < count; ++i) {
        counter += 3;
        if (i % 5 == 0) ++drift;
        for (int k = 0; k < 4; ++k) r[4 + k] = static_cast<unsigned char>(counter >> (8 * k));
        r[100] = static_cast<unsigned char>(drift);
        r[101] = static_cast<unsigned char>(drift >> 8);
        r[1318] = static_cast<unsigned char>(i % 60);  // stamp's second
        s.push_back(r);
    }
    return s;
}

// Encodes a sequence through one device's chain, as the store does.
std::vector<EncodedRecord> EncodeChain(RecordCodec& codec, const Sequence& records)
{
    ChainEncoder chain;
    std::vector<EncodedRecord> out;
    for (const RecordBytes& r : records) {
        out.push_back(chain.Encode(codec, r.data(), r.size()));
        chain.Stored(r.data(), r.size(), out.back().form);
    }
    return out;
}

// Decodes a chain from its first record, each one from the one decoded before.
Sequence DecodeChain(RecordCodec& codec, const std::vector<EncodedRecord>& encoded)
{
    Sequence out;
    for (const EncodedRecord& e : encoded)
        out.push_back(codec.Decode(e.form, e.bytes.data(), e.bytes.size(),
                                   out.empty() ? nullptr : &out.back()));
    return out;
}

TEST(HistoryCodec, EverySequenceDecodesByteForByte)
{
    std::mt19937 rng(20261218);
    struct Case {
        const char* name;
        Sequence records;
    };
    std::vector<Case> cases = {
        {"meter-like", MeterRecords(300)},
        {"nothing changes", RandomChanges(rng, 200, kRecordSize, 0)},
        {"one byte changes", RandomChanges(rng, 200, kRecordSize, 1)},
        {"a tenth changes", RandomChanges(rng, 200, kRecordSize, 130)},
        {"everything changes", RandomChanges(rng, 200, kRecordSize, 5000)},
        {"empty records", RandomChanges(rng, 70, 0, 0)},
        {"one-byte records", RandomChanges(rng, 70, 1, 1)},
        {"large records", RandomChanges(rng, 20, 65536, 40)},
    };
    // Lengths that change within the chain: a difference needs one length, so a full record
    // follows every change of length.
    Case mixed{"lengths change", {}};
    for (int i = 0; i < 300; ++i) {
        RecordBytes r(rng() % 3 == 0 ? rng() % 2000 : kRecordSize);
        for (auto& b : r) b = static_cast<unsigned char>(rng() % 4);
        mixed.records.push_back(r);
    }
    cases.push_back(mixed);

    RecordCodec codec;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoded = EncodeChain(codec, c.records);
        const Sequence decoded = DecodeChain(codec, encoded);
        ASSERT_EQ(decoded.size(), c.records.size());
        for (std::size_t i = 0; i < decoded.size(); ++i)
            ASSERT_EQ(decoded[i], c.records[i]) << "record " << i;
        // The chain is bounded: a full record at least every kFullEvery records.
        std::size_t since_full = 0;
        for (const EncodedRecord& e : encoded) {
            since_full = e.form == RecordForm::Delta ? since_full + 1 : 0;
            EXPECT_LT(since_full, ChainEncoder::kFullEvery);
        }
        EXPECT_EQ(encoded.front().form, RecordForm::Full);
    }
}

TEST(HistoryCodec, ChainsOfAnyLengthDecode)
{
    // Whatever bound the encoder keeps, a decoder follows a chain of any length.
    std::mt19937 rng(7);
    RecordCodec codec;
    for (std::size_t length : {1u, 2u, 63u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(length);
        const Sequence records = RandomChanges(rng, length, kRecordSize, 3);
        std::vector<EncodedRecord> encoded;
        encoded.push_back(codec.EncodeFull(records[0].data(), records[0].size()));
        for (std::size_t i = 1; i < records.size(); ++i)
            encoded.push_back(codec.EncodeDelta(records[i - 1], records[i].data(), kRecordSize));
        EXPECT_EQ(DecodeChain(codec, encoded), records);
    }
}

TEST(HistoryCodec, ChainsResumeWhereTheFileEnds)
{
    std::mt19937 rng(11);
    const Sequence records = RandomChanges(rng, 100, kRecordSize, 2);
    RecordCodec codec;
    const auto first = EncodeChain(codec, Sequence(records.begin(), records.begin() + 40));
    // A new encoder resumed from the 40th record goes on as the first would have.
    ChainEncoder resumed;
    resumed.Resume(records[39], 39);
    std::vector<EncodedRecord> all = first;
    for (std::size_t i = 40; i < records.size(); ++i) {
        all.push_back(resumed.Encode(codec, records[i].data(), kRecordSize));
        resumed.Stored(records[i].data(), kRecordSize, all.back().form);
    }
    EXPECT_EQ(all[40].form, RecordForm::Delta);
    EXPECT_EQ(all[64].form, RecordForm::Full);
    EXPECT_EQ(DecodeChain(codec, all), records);
}

TEST(HistoryCodec, ADamagedRecordIsReportedNeverDecodedWrong)
{
    std::mt19937 rng(99);
    RecordCodec codec;
    const Sequence meter = MeterRecords(2);
    const RecordBytes random = RandomChanges(rng, 1, kRecordSize, 0)[0];
    struct Case {
        const char* name;
        EncodedRecord encoded;
        const RecordBytes* base;
        const RecordBytes& expected;
    };
    const std::vector<Case> cases = {
        {"full, meter", codec.EncodeFull(meter[0].data(), kRecordSize), nullptr, meter[0]},
        {"full, random", codec.EncodeFull(random.data(), kRecordSize), nullptr, random},
        {"difference", codec.EncodeDelta(meter[0], meter[1].data(), kRecordSize), &meter[0],
         meter[1]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(codec.Decode(c.encoded.form, c.encoded.bytes.data(), c.encoded.bytes.size(),
                               c.base),
                  c.expected);
        std::size_t reported = 0;
        std::size_t tries = 0;
        // Every byte changed in turn, three ways, and the row cut at every length.
        for (std::size_t at = 0; at < c.encoded.bytes.size(); ++at) {
            for (unsigned char flip : {0x01, 0x80, 0xff}) {
                RecordBytes bad = c.encoded.bytes;
                bad[at] ^= flip;
                ++tries;
                try {
                    const RecordBytes got = codec.Decode(c.encoded.form, bad.data(), bad.size(),
                                                         c.base);
                    // A change zstd ignores (a spare bit) may still give the same record.
                    EXPECT_EQ(got, c.expected) << "byte " << at << " ^ " << int(flip);
                } catch (const CorruptRecord&) {
                    ++reported;
                }
            }
        }
        for (std::size_t len = 0; len < c.encoded.bytes.size(); ++len)
            EXPECT_THROW(codec.Decode(c.encoded.form, c.encoded.bytes.data(), len, c.base),
                         CorruptRecord)
                << "cut to " << len;
        EXPECT_GT(reported, tries * 9 / 10);
    }
}

TEST(HistoryCodec, ADifferenceAppliedToTheWrongRecordIsReported)
{
    RecordCodec codec;
    const Sequence meter = MeterRecords(3);
    const EncodedRecord d = codec.EncodeDelta(meter[1], meter[2].data(), kRecordSize);
    // A row missing from the chain, or a chain that starts with a difference.
    EXPECT_THROW(codec.Decode(d.form, d.bytes.data(), d.bytes.size(), &meter[0]), CorruptRecord);
    EXPECT_THROW(codec.Decode(d.form, d.bytes.data(), d.bytes.size(), nullptr), CorruptRecord);
    const RecordBytes shorter(meter[1].begin(), meter[1].end() - 1);
    EXPECT_THROW(codec.Decode(d.form, d.bytes.data(), d.bytes.size(), &shorter), CorruptRecord);
    // Raw rows (an older devhost's) are what they are.
    EXPECT_EQ(codec.Decode(RecordForm::Raw, meter[0].data(), meter[0].size(), nullptr), meter[0]);
    EXPECT_FALSE(RecordFormFromNumber(3));
    EXPECT_EQ(RecordFormFromNumber(2), RecordForm::Delta);
}


// A difference as an older devhost stored it: the two CRC-32s, then the XOR of the records
// compressed, no mark.
EncodedRecord OlderXorDifference(const RecordBytes& base, const RecordBytes& record)
{
    RecordBytes x(record.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<unsigned char>(base[i] ^ record[i]);
    EncodedRecord e;
    e.form = RecordForm::Delta;
    e.record_crc = static_cast<uint32_t>(crc32(0L, record.data(), static_cast<uInt>(record.size())));
    const auto base_crc = static_cast<uint32_t>(crc32(0L, base.data(), static_cast<uInt>(base.size())));
    for (uint32_t v : {e.record_crc, base_crc})
        for (int i = 0; i < 4; ++i) e.bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    RecordBytes frame(ZSTD_compressBound(x.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), x.data(), x.size(), 3));
    e.bytes.insert(e.bytes.end(), frame.begin(), frame.end());
    return e;
}

TEST(HistoryCodec, DifferencesOfAnOlderDevhostStillDecode)
{
    std::mt19937 rng(5);
    RecordCodec codec;
    for (std::size_t len : {kRecordSize, std::size_t{1}, std::size_t{2}, std::size_t{9}}) {
        SCOPED_TRACE(len);
        const Sequence records = RandomChanges(rng, 5, len, 2);
        for (std::size_t i = 1; i < records.size(); ++i) {
            const EncodedRecord e = OlderXorDifference(records[i - 1], records[i]);
            EXPECT_EQ(codec.Decode(e.form, e.bytes.data(), e.bytes.size(), &records[i - 1]),
                      records[i]);
            // Applied to another record than its own base, it is refused as ever.
            RecordBytes other = records[i - 1];
            other[0] = static_cast<unsigned char>(other[0] ^ 0x5a);
            EXPECT_THROW(codec.Decode(e.form, e.bytes.data(), e.bytes.size(), &other),
                         CorruptRecord);
        }
    }
}

TEST(HistoryCodec, RegistersThatCountUpOrDownAndWrapDecodeAndCountersStoreSmall)
{
    // Words that wrap past 0xFFFF and below 0, bytes that carry into their neighbours, and an
    // odd last byte: each difference decodes to its record exactly.
    std::mt19937 rng(3);
    RecordBytes base(kRecordSize);
    for (auto& b : base) b = static_cast<unsigned char>(rng());
    base[4] = 0xfe;
    base[5] = 0xff;  // register 182 at 0xfffe
    base[6] = 0x01;
    base[7] = 0x00;  // register 183 at 1
    Sequence records{base};
    for (int round = 1; round < 100; ++round) {
        RecordBytes r = records.back();
        const unsigned up = (r[4] | r[5] << 8) + 3u;  // wraps at the second round
        r[4] = static_cast<unsigned char>(up);
        r[5] = static_cast<unsigned char>(up >> 8);
        const unsigned down = (r[6] | r[7] << 8) - 1u;  // goes below zero at the second round
        r[6] = static_cast<unsigned char>(down);
        r[7] = static_cast<unsigned char>(down >> 8);
        for (std::size_t k = 8; k + 1 < 1312; k += 64) {  // one register in 32 counts up by 3
            const unsigned v = (r[k] | r[k + 1] << 8) + 3u;
            r[k] = static_cast<unsigned char>(v);
            r[k + 1] = static_cast<unsigned char>(v >> 8);
        }
        r[kRecordSize - 1] = static_cast<unsigned char>(r[kRecordSize - 1] + 1);
        records.push_back(r);
    }
    RecordCodec codec;
    const auto encoded = EncodeChain(codec, records);
    EXPECT_EQ(DecodeChain(codec, encoded), records);
    // Counters that move by the same steps every round make the same difference every round:
    // it compresses to a fraction of what their XOR (which changes with every carry) takes.
    std::size_t words = 0;
    std::size_t xors = 0;
    for (std::size_t i = 1; i < 64; ++i) {
        ASSERT_EQ(encoded[i].form, RecordForm::Delta);
        words += encoded[i].bytes.size();
        xors += OlderXorDifference(records[i - 1], records[i]).bytes.size();
    }
    EXPECT_LT(words * 2, xors);
}

}  // namespace

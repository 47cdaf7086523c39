/*
 * Checks WordPieceTokenizer stage by stage: splitting text into words, classifying characters,
 * matching words to vocabulary pieces, filling the fixed 128-slot encoding and reading the
 * vocabulary file. The tests of matching and encoding share one tokenizer built from the committed
 * vocabulary and compare with the Id constants, so that file and the enum must change together.
 * The tests of line numbering write small vocabularies of their own through fromFile. Splitting
 * and classification are static and need no vocabulary.
 */
#include "Search/WordPieceTokenizer.h"

#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

QString fixture(const char *name)
{
    return QStringLiteral(QUENLO_TEST_DATA_DIR "/embedder/") + QLatin1String(name);
}

// The committed test vocabulary; ids are line numbers.
const WordPieceTokenizer &testTokenizer()
{
    // Loaded on first use and then shared by the tests, which is fine because they only get a
    // const reference.
    static const WordPieceTokenizer tokenizer(fixture("vocab.txt"));
    return tokenizer;
}

enum Id : int64_t {
    PAD = 0,
    UNK = 1,
    CLS = 2,
    SEP = 3,
    THE = 5,
    FOX = 8,
    NAIVE = 13,
    CAFE = 14,
    DON = 15,
    APOSTROPHE = 16,
    T = 17,
    STOP = 18,
    BANG = 19,
    DOT = 20,
    UN = 23,
    AFF = 24,
    ABLE = 25,
    PLAY = 26,
    ING = 27,
    S = 28,
    HELLO = 29,
    ZHONG = 31,
    WEN = 32,
    ZI = 33,
    A = 35,
    B = 36,
    CONT_A = 38,
};

// With "a" as the word, each repetition becomes exactly one piece, so the count passed in is also
// the number of pieces before any cut.
QString repeated(const QString &word, int times)
{
    QStringList words;
    for (int i = 0; i < times; ++i)
        words.append(word);
    return words.join(QLatin1Char(' '));
}

// The folder is deleted when this returns, so the tokenizer must have read the whole file in its
// constructor.
WordPieceTokenizer fromFile(const QByteArray &bytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vocab.txt"));
    writeFile(path, bytes);
    return WordPieceTokenizer(path);
}

} // namespace

TEST(WordPieceTokenizer, BasicTokenizeSplitsAsBertDoes)
{
    struct Case {
        QString text;
        QStringList tokens;
    };
    // Words come out in lower case and without accents, and each punctuation mark is a token of
    // its own: "don't STOP!" gives five tokens. Chinese characters are split one by one even
    // inside a Latin word.
    const Case cases[] = {
        {QString(), {}},
        {QStringLiteral("   \t  "), {}},
        {QStringLiteral("don't STOP!"), {"don", "'", "t", "stop", "!"}},
        {QStringLiteral("naïve Café"), {"naive", "cafe"}},
        {QStringLiteral("nai\u0308ve"), {"naive"}}, // decomposed accent
        {QStringLiteral("ÅNGSTRÖM İstanbul"), {"angstrom", "istanbul"}},
        {QStringLiteral("中文字"), {"中", "文", "字"}},
        {QStringLiteral("x中y"), {"x", "中", "y"}},
        // Line breaks are not separators: they stay inside the word around them.
        {QStringLiteral("hello\nworld"), {"hello\nworld"}},
        {QStringLiteral("end.\nword"), {"end", ".", "\nword"}},
        {QStringLiteral("a\r\nb\u2028c"), {"a\r\nb\u2028c"}},
        // Space separators of every kind split; tab too.
        {QStringLiteral("a\u00A0b\u3000c\td"), {"a", "b", "c", "d"}},
        {QStringLiteral("price: 5$+3"), {"price", ":", "5", "$", "+", "3"}},
        {QStringLiteral("«quoted»—dash"), {"«", "quoted", "»", "—", "dash"}},
        // An emoji of symbol code points splits; one joined by U+200D does not.
        {QStringLiteral("a😀b"), {"a", "😀", "b"}},
        {QStringLiteral("a👨\u200D👩\u200D👧b"), {"a👨\u200D👩\u200D👧b"}},
        // Control characters are neither removed nor separators.
        {QStringLiteral("a\u0001b"), {"a\u0001b"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WordPieceTokenizer::basicTokenize(c.text), c.tokens) << c.text.toStdString();
}

TEST(WordPieceTokenizer, CharacterClasses)
{
    // Ranges are probed at their first and last code points, and some just past the end: 0x2B73F
    // is in, 0x2B740 is out. Hiragana (0x3041) and Hangul (0xAC00) do not count, so words in them
    // are not split per character.
    const std::pair<char32_t, bool> cjk[] = {
        {0x4E00, true},
        {0x9FFF, true},
        {0x3400, true},
        {0x4DBF, true},
        {0x20000, true},
        {0x2A6DF, true},
        {0x2A700, true},
        {0x2B73F, true},
        {0x2B740, false},
        {0x2CEAF, false},
        {0xF900, true},
        {0xFAFF, true},
        {0x2F800, true},
        {0x2FA1F, true},
        {0x2FA20, false},
        {0x3041, false},
        {0xAC00, false},
        {U'a', false},
    };
    for (const auto &[codePoint, expected] : cjk)
        EXPECT_EQ(WordPieceTokenizer::isCJK(codePoint), expected) << std::hex << uint32_t(codePoint);

    // The argument is a string because one visible character can span several code points. Symbols
    // such as "€" and "+" count as punctuation, and so does an emoji with a skin tone, but not one
    // joined by U+200D.
    const std::pair<QString, bool> punctuation[] = {
        {"!", true},
        {"/", true},
        {"@", true},
        {"`", true},
        {"~", true},
        {"a", false},
        {"7", false},
        {"€", true},
        {"+", true},
        {"¿", true},
        {"😀", true},
        {"👍🏽", true},
        {"👨\u200D👩", false},
        {"é", false},
    };
    for (const auto &[character, expected] : punctuation)
        EXPECT_EQ(WordPieceTokenizer::isPunctuation(character), expected) << character.toStdString();
}

TEST(WordPieceTokenizer, WordPieceTakesLongestMatchesOrOneUnknown)
{
    struct Case {
        QString text;
        std::vector<int64_t> ids;
    };
    // Ids are those of the pieces alone, without start or end markers. A word that cannot be
    // matched to its end gives a single UNK: "한" has no piece here, so the twenty known letters
    // after it are lost too. In "a.\nb" the full stop splits off, but the line break stays with
    // "b" and makes that word unknown.
    const Case cases[] = {
        {QString(), {}},
        {QStringLiteral("unaffable"), {UN, AFF, ABLE}},
        {QStringLiteral("playing plays"), {PLAY, ING, PLAY, S}},
        {QStringLiteral("aaa"), {A, CONT_A, CONT_A}},
        // A word far longer than any vocabulary entry still splits into every piece.
        {QString(40, QLatin1Char('a')), [] { std::vector<int64_t> ids(40, CONT_A); ids[0] = A; return ids; }()},
        {QStringLiteral("한") + QString(20, QLatin1Char('a')), {UNK}},
        {QStringLiteral("don't STOP!"), {DON, APOSTROPHE, T, STOP, BANG}},
        {QStringLiteral("Café naïve"), {CAFE, NAIVE}},
        {QStringLiteral("中文字"), {ZHONG, WEN, ZI}},
        {QStringLiteral("The fox."), {THE, FOX, DOT}},
        // Only a prefix matches: one unknown for the whole word, not the prefix plus one.
        {QStringLiteral("unaffablex"), {UNK}},
        {QStringLiteral("hello\nthe"), {UNK}},
        {QStringLiteral("a.\nb"), {A, DOT, UNK}},
        {QStringLiteral("b zzz a"), {B, UNK, A}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(testTokenizer().wordPiece(c.text), c.ids) << c.text.toStdString();
}

TEST(WordPieceTokenizer, EncodeKeepsAtMost126PiecesBetweenMarkers)
{
    const auto &tokenizer = testTokenizer();
    struct Case {
        QString text;
        int kept;
    };
    // The lengths 125, 126 and 127 straddle the limit: 128 slots less the two markers leave 126
    // pieces, and the rest of the text is dropped.
    const Case cases[] = {
        {QString(), 0},
        {QStringLiteral("      "), 0},
        {repeated(QStringLiteral("a"), 1), 1},
        {repeated(QStringLiteral("a"), 125), 125},
        {repeated(QStringLiteral("a"), 126), 126},
        {repeated(QStringLiteral("a"), 127), 126},
        {repeated(QStringLiteral("a"), 400), 126},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kept);
        const auto encoding = tokenizer.encode(c.text);
        EXPECT_EQ(encoding.inputIds[0], CLS);
        for (int i = 1; i <= c.kept; ++i)
            EXPECT_EQ(encoding.inputIds[i], A);
        // The end marker follows the last kept piece directly. With 126 pieces it sits in slot
        // 127, the last one, and the padding loop below has nothing to check.
        EXPECT_EQ(encoding.inputIds[c.kept + 1], SEP);
        for (int i = c.kept + 2; i < 128; ++i)
            EXPECT_EQ(encoding.inputIds[i], PAD);
        // The mask covers the pieces and both markers: one piece gives 1 in slots 0 to 2 and 0
        // from slot 3 on. Empty text still has two ones.
        for (int i = 0; i < 128; ++i) {
            EXPECT_EQ(encoding.attentionMask[i], i < c.kept + 2 ? 1 : 0);
            EXPECT_EQ(encoding.tokenTypeIds[i], 0);
        }
    }
}

TEST(WordPieceTokenizer, VocabularyIdsAreLineNumbers)
{
    struct Case {
        const char *name;
        QByteArray file;
        std::vector<std::pair<QString, int64_t>> ids;
        int64_t unk, cls, sep, pad;
    };
    // A marker found in the file takes its line number; one that is absent falls back to 100 for
    // unk, 101 for cls, 102 for sep and 0 for pad. In the first case the empty line uses up number
    // 2, so "foo" is 3.
    const Case cases[] = {
        {"empty third line keeps its number", "[PAD]\n[UNK]\n\nfoo\n", {{"foo", 3}}, 1, 101, 102, 0},
        {"repeated token takes the later line", "foo\n[SEP]\nfoo\n", {{"foo", 2}}, 100, 101, 1, 0},
        {"carriage returns and blanks are trimmed", "[CLS]\r\n  bar \t\r\n[PAD]\r\n", {{"bar", 1}}, 100, 0, 102, 2},
        {"missing markers take the defaults", "x\ny\n", {{"x", 0}, {"y", 1}}, 100, 101, 102, 0},
        {"keys compare under canonical equivalence", "e\u0301\n", {{"\u00e9", 0}, {"e\u0301", 0}}, 100, 101, 102, 0},
        {"no line break at the end", "[UNK]\nlast", {{"last", 1}}, 0, 101, 102, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const WordPieceTokenizer tokenizer = fromFile(c.file);
        // Comparing optionals makes a token that was not found differ from one with id 0.
        for (const auto &[token, id] : c.ids)
            EXPECT_EQ(tokenizer.id(token), std::optional<int64_t>(id)) << token.toStdString();
        EXPECT_EQ(tokenizer.unkID, c.unk);
        EXPECT_EQ(tokenizer.clsID, c.cls);
        EXPECT_EQ(tokenizer.sepID, c.sep);
        EXPECT_EQ(tokenizer.padID, c.pad);
    }

    // Without "[PAD]" the padding is 0.
    const auto encoding = fromFile("[CLS]\n[SEP]\nword\n").encode(QStringLiteral("word"));
    const std::vector<int64_t> start(encoding.inputIds.begin(), encoding.inputIds.begin() + 4);
    EXPECT_EQ(start, (std::vector<int64_t>{0, 2, 1, 0}));
}

TEST(WordPieceTokenizer, UnreadableVocabularyFails)
{
    QTemporaryDir dir;
    const QString notUtf8 = dir.filePath(QStringLiteral("latin1.txt"));
    // The byte 0xE9 is "é" in Latin-1 but no valid UTF-8 before a line break. The readable first
    // line must not save the file.
    writeFile(notUtf8, "[UNK]\ncaf\xe9\n");

    // Besides a missing file and a wrongly encoded one, a directory is tried as the path. The
    // braces below matter: with parentheses the statement would declare a variable named path
    // instead of constructing a tokenizer from it.
    for (const QString &path : {dir.filePath(QStringLiteral("missing.txt")), notUtf8, dir.path()})
        EXPECT_THROW(WordPieceTokenizer{path}, VocabularyReadError) << path.toStdString();
}

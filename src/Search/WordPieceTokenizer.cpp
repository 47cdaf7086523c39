/*
 * Turns text into the fixed-length id arrays an embedding model takes. encode() calls wordPiece(),
 * which has basicTokens() lower-case, fold and split the text into words and punctuation, and then
 * has appendPieces() cut each token into the longest vocabulary entries it can find. Both
 * constructor paths build their state in fromText(): the vocabulary, the special ids and the
 * longest key length. The encoding methods only read that state. Keys are stored and looked up
 * through canonical(), so the two sides have to keep using the same normal form.
 */
#include "Search/WordPieceTokenizer.h"

#include "Platform/Text.h"

#include <QFile>
#include <algorithm>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

namespace {

// Below U+0300 no character takes part in canonical composition, so such
// text is its own normal form and needs no normalisation before a lookup.
bool isTriviallyNormalized(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x300)
            return false;
    }
    return true;
}

QString canonical(const QString &text)
{
    return isTriviallyNormalized(text) ? text : text.normalized(QString::NormalizationForm_C);
}

void appendCodePoint(QString &out, char32_t c)
{
    if (QChar::requiresSurrogates(c)) {
        out.append(QChar(QChar::highSurrogate(c)));
        out.append(QChar(QChar::lowSurrogate(c)));
    } else {
        out.append(QChar(char16_t(c)));
    }
}

// Calls fn(codePoint, offset) for each code point of the text.
template<typename Fn>
void forEachCodePoint(QStringView text, Fn fn)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        char32_t c = text[i].unicode();
        qsizetype width = 1;
        // An unpaired surrogate is handed on as a code point of width 1, so malformed text still
        // moves the loop forward and appendCodePoint() writes it back unchanged.
        if (QChar::isHighSurrogate(c) && i + 1 < n && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            width = 2;
        }
        fn(c, i);
        i += width;
    }
}

bool isASCIIPunctuation(char32_t c)
{
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

} // namespace

WordPieceTokenizer::WordPieceTokenizer(const QString &vocabPath)
{
    QFile file(vocabPath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw VocabularyReadError(QStringLiteral("The file “%1” couldn’t be opened: %2")
                                      .arg(QFileInfo(vocabPath).fileName(), file.errorString())
                                      .toStdString());
    }
    const QByteArray bytes = file.readAll();
    // readAll() can return part of the file after an error, and a shortened vocabulary would
    // otherwise load as a valid one with its later ids absent.
    if (file.error() != QFileDevice::NoError) {
        throw VocabularyReadError(QStringLiteral("The file “%1” couldn’t be read: %2")
                                      .arg(QFileInfo(vocabPath).fileName(), file.errorString())
                                      .toStdString());
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The QString type matters: decode() returns a lazy proxy, and the conversion does the
    // decoding. With auto, hasError() below would be asked before a byte had been looked at.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw VocabularyReadError(
            QStringLiteral("The file “%1” couldn’t be opened because it isn’t valid UTF-8 text.")
                .arg(QFileInfo(vocabPath).fileName())
                .toStdString());
    }
    *this = fromText(text);
}

WordPieceTokenizer WordPieceTokenizer::fromText(QStringView text)
{
    WordPieceTokenizer tokenizer;
    int64_t lineNumber = 0;
    for (const QStringView line : text.tokenize(u'\n')) {
        // Ids are line numbers: an empty line uses up its number too.
        const QString token = Text::trimmed(line.toString());
        if (!token.isEmpty()) {
            // A token listed twice keeps the id of its last line, since insert() replaces the
            // earlier value.
            tokenizer.vocab.insert(canonical(token), lineNumber);
            const qsizetype length = isTriviallyNormalized(token) ? token.size() : token.normalized(QString::NormalizationForm_D).size();
            tokenizer.m_longestKey = std::max(tokenizer.m_longestKey, length);
        }
        ++lineNumber;
    }
    // A vocabulary without one of these entries gets the fixed id instead, whatever token stands
    // on that line.
    tokenizer.unkID = tokenizer.id(QStringLiteral("[UNK]")).value_or(100);
    tokenizer.clsID = tokenizer.id(QStringLiteral("[CLS]")).value_or(101);
    tokenizer.sepID = tokenizer.id(QStringLiteral("[SEP]")).value_or(102);
    tokenizer.padID = tokenizer.id(QStringLiteral("[PAD]")).value_or(0);
    return tokenizer;
}

// An unknown token gives nullopt rather than a number, because 0 is a valid id: that of the first
// line.
std::optional<int64_t> WordPieceTokenizer::id(const QString &token) const
{
    const auto it = vocab.constFind(canonical(token));
    if (it == vocab.constEnd())
        return std::nullopt;
    return it.value();
}

WordPieceTokenizer::Encoding WordPieceTokenizer::encode(const QString &text) const
{
    // Three pieces give the start id at 0, the pieces at 1 to 3, the separator at 4 and five ones
    // in the mask; the rest is padding with mask 0. With 200 pieces the tail is dropped to leave
    // 126, which puts the separator at 127, the last slot. Empty text still yields the two special
    // ids.
    std::vector<int64_t> ids = wordPiece(text);
    if (ids.size() > size_t(maximumPieces))
        ids.resize(maximumPieces);

    Encoding encoding;
    encoding.inputIds.fill(padID);
    encoding.inputIds[0] = clsID;
    std::copy(ids.begin(), ids.end(), encoding.inputIds.begin() + 1);
    encoding.inputIds[ids.size() + 1] = sepID;
    std::fill(encoding.attentionMask.begin(), encoding.attentionMask.begin() + qsizetype(ids.size()) + 2, 1);
    return encoding;
}

std::vector<int64_t> WordPieceTokenizer::wordPiece(const QString &text) const
{
    std::vector<int64_t> ids;
    for (const Token &token : basicTokens(text))
        appendPieces(token, ids);
    return ids;
}

// Greedy longest match: with "play" and "##ing" in the vocabulary, "playing" is tried whole, then
// shortened from the end until "play" matches, and the search resumes at "ing" with the "##"
// prefix. A piece once taken is not reconsidered if the remainder fails. Ends fall only on cuts,
// so no user-perceived character is split.
void WordPieceTokenizer::appendPieces(const Token &token, std::vector<int64_t> &out) const
{
    const qsizetype n = token.cuts.size() - 1;
    // The vector already holds the pieces of earlier tokens; this marks how far to roll back if
    // this one fails.
    const size_t first = out.size();
    qsizetype start = 0;
    QString candidate;
    while (start < n) {
        bool found = false;
        const qsizetype prefix = start > 0 ? 2 : 0;
        for (qsizetype end = n; end > start; --end) {
            // Skips rather than stops, as a smaller end may still fit. The prefix counts because
            // it is part of the key.
            if (prefix + token.cuts[end] - token.cuts[start] > m_longestKey)
                continue;
            const QStringView characters = QStringView(token.text).sliced(token.cuts[start], token.cuts[end] - token.cuts[start]);
            candidate.clear();
            if (start > 0)
                candidate.append(QLatin1String("##"));
            candidate.append(characters);
            if (const auto piece = id(candidate)) {
                out.push_back(*piece);
                start = end;
                found = true;
                break;
            }
        }
        if (!found) {
            // An unmatched remainder makes the whole token unknown, not just its tail.
            out.resize(first);
            out.push_back(unkID);
            return;
        }
    }
}

QStringList WordPieceTokenizer::basicTokenize(const QString &text)
{
    QStringList tokens;
    for (const Token &token : basicTokens(text))
        tokens.append(token.text);
    return tokens;
}

QList<WordPieceTokenizer::Token> WordPieceTokenizer::basicTokens(const QString &text)
{
    // CJK characters are set apart before the split below, which then needs no case of its own for
    // them.
    const QString prepared = spaceOutCJK(Text::foldDiacritics(Text::fullLowercase(text)));

    QList<Token> tokens;
    Token buffer;
    const auto flush = [&] {
        // Consecutive punctuation and the end of a word both flush with nothing collected, which
        // must not produce empty tokens.
        if (buffer.text.isEmpty())
            return;
        tokens.append(std::move(buffer));
        // The cuts have to start out empty again: the next word adds its leading 0 only then, and
        // its positions count from its own start.
        buffer = Token{};
    };
    const auto tokenizeWord = [&](QStringView word) {
        // Only tab and space separators split: a line break stays inside its word.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word.data(), word.size());
        qsizetype from = 0;
        for (qsizetype to = finder.toNextBoundary(); to != -1; from = to, to = finder.toNextBoundary()) {
            const QStringView character = word.sliced(from, to - from);
            if (isPunctuation(character)) {
                flush();
                // A punctuation character becomes a token with a single span, so it matches whole
                // or becomes unknown.
                tokens.append(Token{character.toString(), {0, character.size()}});
            } else {
                // For "abc" the cuts become 0, 1, 2, 3: one more than there are characters, which
                // is why appendPieces() subtracts one.
                if (buffer.cuts.isEmpty())
                    buffer.cuts.append(0);
                buffer.text.append(character);
                buffer.cuts.append(buffer.text.size());
            }
        }
        flush();
    };

    qsizetype wordStart = -1;
    forEachCodePoint(prepared, [&](char32_t c, qsizetype offset) {
        if (Text::isBlankOrTab(c)) {
            // A start of -1 means no word is open, so runs of separators produce nothing.
            if (wordStart >= 0)
                tokenizeWord(QStringView(prepared).sliced(wordStart, offset - wordStart));
            wordStart = -1;
        } else if (wordStart < 0) {
            wordStart = offset;
        }
    });
    // The last word has no separator after it to close it.
    if (wordStart >= 0)
        tokenizeWord(QStringView(prepared).sliced(wordStart));
    return tokens;
}

// Neighbouring ideographs end up with two spaces between them, which is harmless because
// basicTokens() skips runs of blanks.
QString WordPieceTokenizer::spaceOutCJK(const QString &text)
{
    QString out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t c, qsizetype) {
        if (isCJK(c)) {
            out.append(QLatin1Char(' '));
            appendCodePoint(out, c);
            out.append(QLatin1Char(' '));
        } else {
            appendCodePoint(out, c);
        }
    });
    return out;
}

// Kana and Hangul lie outside these ranges, so they stay joined into words and are split only by
// appendPieces().
bool WordPieceTokenizer::isCJK(char32_t c)
{
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF)
           || (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool WordPieceTokenizer::isPunctuation(QStringView character)
{
    // Empty input would count as punctuation; basicTokens() passes only non-empty characters.
    bool all = true;
    forEachCodePoint(character, [&](char32_t c, qsizetype) {
        if (!(isASCIIPunctuation(c) || Text::isPunctuation(c) || Text::isSymbol(c)))
            all = false;
    });
    return all;
}

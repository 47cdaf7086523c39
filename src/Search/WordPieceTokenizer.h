#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

// The vocabulary file could not be read as UTF-8 text.
class VocabularyReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lower-casing BERT WordPiece tokenizer for the local embedding model.
// Every stored vector went through these exact rules: changing any of them
// makes new vectors incomparable with the library's old ones.
// A plain value: copies share the vocabulary and may be used on any thread.
class WordPieceTokenizer {
public:
    static constexpr int sequenceLength = 128;
    static constexpr int maximumPieces = sequenceLength - 2; // room for [CLS] and [SEP]

    struct Encoding {
        std::array<int64_t, sequenceLength> inputIds{};
        std::array<int64_t, sequenceLength> attentionMask{};
        std::array<int64_t, sequenceLength> tokenTypeIds{};
    };

    // Reads the vocabulary at vocabPath: one token per line, its id the line number.
    // Throws VocabularyReadError when the file is unreadable or not UTF-8.
    explicit WordPieceTokenizer(const QString &vocabPath);
    // The same, from the file's text.
    static WordPieceTokenizer fromText(QStringView text);

    Encoding encode(const QString &text) const;
    std::vector<int64_t> wordPiece(const QString &text) const;
    static QStringList basicTokenize(const QString &text);
    static QString spaceOutCJK(const QString &text);
    static bool isCJK(char32_t codePoint);
    // One user-perceived character: true when each of its code points is
    // ASCII punctuation, Unicode punctuation or a symbol.
    static bool isPunctuation(QStringView character);

    // Id of a vocabulary entry, compared under canonical equivalence.
    std::optional<int64_t> id(const QString &token) const;

    QHash<QString, int64_t> vocab;
    int64_t unkID = 100;
    int64_t clsID = 101;
    int64_t sepID = 102;
    int64_t padID = 0;

private:
    WordPieceTokenizer() = default;

    // Longest key in UTF-16 code units, decomposed (no canonically equivalent
    // text is longer). Longer candidates cannot match and are not looked up,
    // which keeps a long unbroken word from costing a lookup per pair of cuts.
    qsizetype m_longestKey = 0;

    // A token with the cut positions of its user-perceived characters.
    struct Token {
        QString text;
        QList<qsizetype> cuts; // 0, …, text.size()
    };
    static QList<Token> basicTokens(const QString &text);
    void appendPieces(const Token &token, std::vector<int64_t> &out) const;
};

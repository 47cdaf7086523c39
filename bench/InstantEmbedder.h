#pragma once
// An embedder that hands over a fixed unit vector at once, for benchmarks that
// measure what happens around the query's embedding, not the embedding itself.
#include "RealisticPages.h"
#include "Search/LocalEmbedder.h"

#include <QRandomGenerator>

#include <QCoroTask>

class InstantEmbedder : public Embedder {
public:
    int dimensions() const override { return 384; }
    EmbedderState state() const override { return EmbedderState::ready(); }
    QCoro::Task<std::vector<float>> embed(QString) override
    {
        QRandomGenerator random(3);
        co_return BenchPages::unitVector(random);
    }
};

// Paired rounds: the two sides of a comparison take turns in one run, and the ratio is the median
// of each round's own ratio, so a change of load during the run falls on both sides of a round
// alike instead of on one side's best against the other's.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zqbench {

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs both sides of round `round`, the first side first in even rounds and second in odd ones,
// so neither always runs on a cache the other warmed or after the other's writes.
template <class A, class B>
bool TakeTurns(int round, A ours, B baseline)
{
    if (round % 2 == 0)
        return ours() && baseline();
    return baseline() && ours();
}

// One figure of each side per round (times, processor times); rounds where a side has no figure
// (zero or less) are left out of the ratios.
class CPairedRounds
{
public:
    void Add(double ours, double baseline)
    {
        m_Ours.push_back(ours);
        m_Baseline.push_back(baseline);
    }
    size_t Rounds() const { return m_Ours.size(); }
    const std::vector<double>& Ours() const { return m_Ours; }
    const std::vector<double>& Baseline() const { return m_Baseline; }
    double MedianOurs() const { return Median(m_Ours); }
    double MedianBaseline() const { return Median(m_Baseline); }
    double BestOurs() const { return m_Ours.empty() ? 0 : *std::min_element(m_Ours.begin(), m_Ours.end()); }
    double BestBaseline() const
    {
        return m_Baseline.empty() ? 0 : *std::min_element(m_Baseline.begin(), m_Baseline.end());
    }
    std::vector<double> Ratios() const
    {
        std::vector<double> r;
        for (size_t i = 0; i < m_Ours.size(); ++i)
            if (m_Ours[i] > 0 && m_Baseline[i] > 0)
                r.push_back(m_Ours[i] / m_Baseline[i]);
        return r;
    }
    // The median of the rounds' ratios ours / baseline; 0 without a round that has both.
    double MedianRatio() const { return Median(Ratios()); }
    // "1.18 1.57 0.77": each round's ratio, in the order run.
    std::string RatiosText() const
    {
        std::string text;
        char buf[32];
        for (double r : Ratios()) {
            std::snprintf(buf, sizeof buf, "%s%.2f", text.empty() ? "" : " ", r);
            text += buf;
        }
        return text;
    }

private:
    std::vector<double> m_Ours, m_Baseline;
};

} // namespace zqbench

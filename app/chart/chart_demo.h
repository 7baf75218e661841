// The chart demonstration behind the window's hidden "ignore me" button: three stacked-area
// series of constant values added to pane 0. Main thread only.
#pragma once

namespace qxchart {

class ChartView;

// Adds the three demonstration series to pane 0 (series already there stay) and appends eleven
// points to the pane's series 0 to 2, all inside one update bracket.
void fillDemo(ChartView& chart);

}  // namespace qxchart

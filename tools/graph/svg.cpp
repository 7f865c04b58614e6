// The SVG form, laid out here: nodes in layers from left to right (an input
// first, a derive one layer after the last thing it reads, the outputs last),
// ordered within a layer by the mean position of what they read, to keep
// edges short and crossings few. Sizes come from the label's characters in a
// monospace font, so that a label always fits its box.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "base/text.h"
#include "graph.h"

namespace kestu::tools::graph {

namespace {

constexpr double GLYPH_WIDTH = 7.8;  // 13px monospace, with room to spare
constexpr double LINE_HEIGHT = 17;
constexpr double PAD_X = 12, PAD_Y = 8;
// The column gap is the room edges have to curve in. Lanes are thin but still get the full row gap
// on both sides.
constexpr double COLUMN_GAP = 70, ROW_GAP = 18, MARGIN = 24, TITLE_HEIGHT = 34, LANE_HEIGHT = 6;

// Serves both element text and double-quoted attributes, hence the quote case. Going byte by byte
// is sound for UTF-8, where the bytes of a multibyte character never equal an ASCII one.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Counts the bytes that do not continue a UTF-8 sequence (those not of the form 10xxxxxx), so a
// two-byte letter such as é counts once and boxes are not made too wide.
std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One decimal is enough for drawing and keeps the document short: 12.34 is written as 12.3.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A vertex of the layout, with x and y at its top left corner. The first boxes share their index
// with the graph's nodes; lanes come after them, with no width and no lines.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  std::vector<std::string> lines;
};

}  // namespace

// Works in stages that each need the one before: layers, box sizes and lanes, order within
// columns, coordinates, then the text of the document. Edges must run from a lower node index to a
// higher one, as dataflowGraph makes them.
std::string toSvg(const Graph& g) {
  const std::size_t count = g.nodes.size();
  // Layers.
  std::vector<int> layer(count, 0);
  int last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (g.nodes[i].kind == Node::Kind::Input) continue;
    // A derive that reads nothing still starts at 1, which keeps the first column for inputs. What
    // a node reads has a lower index, so its layer is already final here.
    int l = 1;
    for (const Edge& e : g.edges)
      if (e.to == i) l = std::max(l, layer[e.from] + 1);
    layer[i] = l;
    if (g.nodes[i].kind == Node::Kind::Derive) last = std::max(last, l);
  }
  // Replaces the layer found above, so that the outputs line up in one column. If derive b is in
  // layer 1 and the deepest derive in layer 2, an output of b moves to layer 3 and its edge passes
  // through layer 2.
  for (std::size_t i = 0; i < count; ++i)
    if (g.nodes[i].kind == Node::Kind::Output) layer[i] = last + 1;
  // Layers run from 0 to last + 1; without derives that leaves two, for inputs and outputs.
  const int layers = last + 2;

  // Vertices: the nodes, then one lane for each layer an edge passes
  // through, so that a long edge runs between the boxes, not under them.
  std::vector<Box> boxes(count);
  for (std::size_t i = 0; i < count; ++i) {
    boxes[i].lines = labelLines(g.nodes[i]);
    std::size_t widest = 0;
    for (const std::string& line : boxes[i].lines) widest = std::max(widest, codePoints(line));
    // For two lines, the longer of 10 characters, the box is 10 * 7.8 + 24 = 102 wide and 2 * 17 +
    // 16 = 50 high.
    boxes[i].w = static_cast<double>(widest) * GLYPH_WIDTH + 2 * PAD_X;
    boxes[i].h = static_cast<double>(boxes[i].lines.size()) * LINE_HEIGHT + 2 * PAD_Y;
  }
  // For each edge, the vertices it visits from start to end, kept for drawing the path later.
  std::vector<std::vector<std::size_t>> chains(g.edges.size());
  std::vector<std::pair<std::size_t, std::size_t>> links;  // between neighbouring layers
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    std::vector<std::size_t>& chain = chains[e];
    chain.push_back(g.edges[e].from);
    // An edge from layer 0 to layer 3 gets lanes in layers 1 and 2; one between neighbouring
    // layers gets none. `boxes` and `layer` grow together, so one index serves both.
    for (int l = layer[g.edges[e].from] + 1; l < layer[g.edges[e].to]; ++l) {
      chain.push_back(boxes.size());
      boxes.push_back(Box{0, 0, 0, LANE_HEIGHT, {}});
      layer.push_back(l);
    }
    chain.push_back(g.edges[e].to);
    for (std::size_t k = 1; k < chain.size(); ++k) links.emplace_back(chain[k - 1], chain[k]);
  }
  const std::size_t vertices = boxes.size();
  std::vector<std::vector<std::size_t>> columns(layers);
  // The starting order is by index: nodes in program order, then lanes.
  for (std::size_t i = 0; i < vertices; ++i) columns[layer[i]].push_back(i);

  // Order within layers: a few sweeps of mean positions, forwards from what a
  // vertex reads, then backwards from what reads it.
  std::vector<double> rank(vertices, 0);
  auto renumber = [&] {
    for (auto& col : columns)
      for (std::size_t k = 0; k < col.size(); ++k) rank[col[k]] = static_cast<double>(k);
  };
  renumber();
  // Even sweeps go forwards and odd ones backwards. Each starts one column in from its end, since
  // the outermost column has no neighbour on the side being read.
  for (int sweep = 0; sweep < 8; ++sweep) {
    const bool forward = sweep % 2 == 0;
    for (int c = forward ? 1 : layers - 2; forward ? c < layers : c >= 0; c += forward ? 1 : -1) {
      std::vector<std::pair<double, std::size_t>> keyed;
      for (std::size_t k = 0; k < columns[c].size(); ++k) {
        const std::size_t i = columns[c][k];
        double sum = 0;
        int n = 0;
        for (const auto& [from, to] : links) {
          if (forward && to == i) sum += rank[from], ++n;
          if (!forward && from == i) sum += rank[to], ++n;
        }
        // A vertex linked to positions 0 and 3 gets the key 1.5. One with no link on this side
        // uses its present position as its key.
        keyed.emplace_back(n ? sum / n : rank[i], i);
      }
      // A stable sort leaves vertices with equal keys in their present order, so they do not swap
      // places from sweep to sweep.
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t k = 0; k < keyed.size(); ++k) columns[c][k] = keyed[k].second;
      // Must follow each column, because the next one takes its means from these new positions.
      renumber();
    }
  }

  // Places: columns side by side, each centred on the tallest.
  std::vector<double> columnHeight(layers, 0), columnLeft(layers, 0), columnRight(layers, 0);
  double tallest = 0;
  for (int c = 0; c < layers; ++c) {
    // Adds a gap for each box, and the next line takes back the one after the last: two boxes of
    // 50 make 50 + 18 + 50 = 118.
    for (std::size_t i : columns[c]) columnHeight[c] += boxes[i].h + ROW_GAP;
    if (!columns[c].empty()) columnHeight[c] -= ROW_GAP;
    tallest = std::max(tallest, columnHeight[c]);
  }
  double x = MARGIN;
  for (int c = 0; c < layers; ++c) {
    double width = 0;
    for (std::size_t i : columns[c]) width = std::max(width, boxes[i].w);
    // Half of the spare height goes above the column: with a tallest column of 218, one of 118
    // starts 50 lower.
    double y = MARGIN + TITLE_HEIGHT + (tallest - columnHeight[c]) / 2;
    for (std::size_t i : columns[c]) {
      boxes[i].x = x + (width - boxes[i].w) / 2;
      boxes[i].y = y;
      y += boxes[i].h + ROW_GAP;
    }
    // Edges need the column's own sides, since a lane has no width and its x is the middle of the
    // column.
    columnLeft[c] = x;
    columnRight[c] = x + width;
    // An empty column, such as the first when there are no inputs, takes no space and no gap.
    x += width + (columns[c].empty() ? 0 : COLUMN_GAP);
  }
  // `x` has gone one gap past the last column, so that gap comes off. The minimum also covers a
  // graph without nodes.
  double width = std::max(x - COLUMN_GAP + MARGIN, 520.0);
  width =
      std::max(width, 2 * MARGIN + static_cast<double>(codePoints(g.figuresTitle)) * GLYPH_WIDTH);

  // The legend, one line below the graph.
  std::vector<std::pair<std::string, std::string>> legend = {
      {"#fbd38d", "makes the tool call"}, {"#fde8cf", "depends on the tool's reply"}};
  bool anyCostliest = false;
  for (const Node& n : g.nodes) anyCostliest = anyCostliest || n.costliest;
  if (anyCostliest) legend.push_back({"#c53030", "costliest path"});
  double legendWidth = MARGIN;
  // Per entry: 20 for the colour square and its space, the words, and 24 before the next. The
  // drawing loop at the end advances by the same sum, so the two must change together.
  for (const auto& item : legend)
    legendWidth += 20 + static_cast<double>(codePoints(item.second)) * GLYPH_WIDTH + 24;
  width = std::max(width, legendWidth + MARGIN);
  const double legendY = MARGIN + TITLE_HEIGHT + tallest + 30;
  double height = legendY + 14 + MARGIN;
  if (!g.figuresTitle.empty()) height += LINE_HEIGHT;

  std::string out;
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
         "\" font-family=\"DejaVu Sans Mono, Menlo, Consolas, monospace\" font-size=\"13\">\n";
  out += "<title>dataflow of " + escaped(base::toUtf8(g.program)) + "</title>\n";
  // Two arrowheads, because each has its colour fixed in its own path. With refX at 10 the tip,
  // not the base, lands on the end of the edge.
  out +=
      "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"7\" "
      "markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"#718096\"/>"
      "</marker><marker id=\"hot\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"7\" "
      "markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"#c53030\"/>"
      "</marker></defs>\n";
  // SVG paints in document order, so the background has to come before everything visible.
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out += "<text class=\"title\" x=\"" + num(MARGIN) + "\" y=\"" + num(MARGIN + 14) +
         "\" font-weight=\"bold\">" + escaped("dataflow of " + base::toUtf8(g.program)) +
         "</text>\n";
  // Edges under the nodes: a curve from box to lane to box, straight through
  // each lane's column.
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    const bool hot = g.edges[e].costliest;
    const std::vector<std::size_t>& chain = chains[e];
    const Box& first = boxes[chain.front()];
    double px = first.x + first.w, py = first.y + first.h / 2;
    std::string d = "M" + num(px) + "," + num(py);
    for (std::size_t k = 1; k < chain.size(); ++k) {
      const Box& b = boxes[chain[k]];
      const bool lane = k + 1 < chain.size();
      // At a lane the curve ends at the left side of the column, and the straight line added below
      // carries it to the right side, past the widest box there.
      const double qx = lane ? columnLeft[layer[chain[k]]] : b.x, qy = b.y + b.h / 2;
      // Both control points lie level with their ends, so the curve leaves and arrives
      // horizontally. From x = 100 to 170 the bend is 35 and both sit at 135; the minimum of 20
      // keeps some curve over short distances.
      const double bend = std::max(20.0, (qx - px) / 2);
      d += " C" + num(px + bend) + "," + num(py) + " " + num(qx - bend) + "," + num(qy) + " " +
           num(qx) + "," + num(qy);
      px = qx;
      py = qy;
      if (lane) {
        px = columnRight[layer[chain[k]]];
        d += " L" + num(px) + "," + num(py);
      }
    }
    out += "<path class=\"edge" + std::string(hot ? " costliest" : "") + "\" d=\"" + d +
           "\" fill=\"none\" stroke=\"" + (hot ? "#c53030" : "#a0aec0") + "\" stroke-width=\"" +
           (hot ? "2.5" : "1.3") + "\" marker-end=\"url(#" + (hot ? "hot" : "arrow") + ")\"/>\n";
  }
  // Stops at `count`, not at the size of `boxes`: the lanes beyond it only guide edges and are not
  // drawn.
  for (std::size_t i = 0; i < count; ++i) {
    const Node& n = g.nodes[i];
    const Box& b = boxes[i];
    const char* fill = n.toolCall                     ? "#fbd38d"
                       : n.dependsOnReply             ? "#fde8cf"
                       : n.kind == Node::Kind::Derive ? "#ffffff"
                                                      : "#edf2f7";
    const char* kind = n.kind == Node::Kind::Input    ? "input"
                       : n.kind == Node::Kind::Output ? "output"
                                                      : "derive";
    out += "<g class=\"node " + std::string(kind) + "\" data-name=\"" +
           escaped(base::toUtf8(n.name)) + "\">\n";
    out += "<rect x=\"" + num(b.x) + "\" y=\"" + num(b.y) + "\" width=\"" + num(b.w) +
           "\" height=\"" + num(b.h) + "\" rx=\"" + (n.kind == Node::Kind::Derive ? "6" : "16") +
           "\" fill=\"" + fill + "\" stroke=\"" + (n.costliest ? "#c53030" : "#4a5568") +
           "\" stroke-width=\"" + (n.costliest || n.toolCall ? "2.5" : "1.2") + "\"/>\n";
    for (std::size_t k = 0; k < b.lines.size(); ++k) {
      const bool first = k == 0;
      // The y of SVG text is its baseline, hence the 13 added to the top of the line. In a box at
      // y = 100 the baselines are at 121, 138 and so on.
      out += "<text x=\"" + num(b.x + PAD_X) + "\" y=\"" +
             num(b.y + PAD_Y + LINE_HEIGHT * static_cast<double>(k) + 13) + "\"" +
             (first ? " font-weight=\"bold\"" : " fill=\"#4a5568\"") + ">" + escaped(b.lines[k]) +
             "</text>\n";
    }
    out += "</g>\n";
  }
  double lx = MARGIN;
  for (const auto& [colour, words] : legend) {
    out += "<rect x=\"" + num(lx) + "\" y=\"" + num(legendY) +
           "\" width=\"14\" height=\"14\" fill=\"" + colour + "\" stroke=\"#4a5568\"/>\n";
    out += "<text class=\"legend\" x=\"" + num(lx + 20) + "\" y=\"" + num(legendY + 12) + "\">" +
           escaped(words) + "</text>\n";
    lx += 20 + static_cast<double>(codePoints(words)) * GLYPH_WIDTH + 24;
  }
  // Sits one line below the legend, in the height that was added earlier only when there is a
  // title.
  if (!g.figuresTitle.empty())
    out += "<text class=\"legend\" x=\"" + num(MARGIN) + "\" y=\"" +
           num(legendY + 12 + LINE_HEIGHT) + "\" fill=\"#4a5568\">" + escaped(g.figuresTitle) +
           "</text>\n";
  return out + "</svg>\n";
}

}  // namespace kestu::tools::graph

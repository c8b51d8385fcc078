#pragma once
// Masks written as text: layer pairs "(1, 0)", quoted layer names resolved through a
// technology, the bounds "()", the boolean operators "^" (loosest), "+" and "-", "*", the
// complement "-" and the postfix dilation "**" and translation "@" (tightest). The parser reads
// the text into a tree of nodes; each node builds its mask.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error_handler.h"
#include "core/layer.h"
#include "technology/mask_spec.h"

namespace velt {

class Technology;

class MaskExpression {
  public:
    virtual ~MaskExpression() = default;
    virtual MaskSpec build_mask_spec() const = 0;

    int depth = 1;  // nodes on the longest path from this one down to a leaf
};

class BoundsExpression : public MaskExpression {
  public:
    MaskSpec build_mask_spec() const override;
};

class LayerExpression : public MaskExpression {
  public:
    Layer layer;
    explicit LayerExpression(Layer layer_) : layer(layer_) {}
    MaskSpec build_mask_spec() const override;
};

class DilationExpression : public MaskExpression {
  public:
    std::unique_ptr<MaskExpression> child;
    double dilation;  // user units
    DilationExpression(std::unique_ptr<MaskExpression> child_, double dilation_);
    MaskSpec build_mask_spec() const override;
};

class TranslationExpression : public MaskExpression {
  public:
    std::unique_ptr<MaskExpression> child;
    double x, y;  // user units
    TranslationExpression(std::unique_ptr<MaskExpression> child_, double x_, double y_);
    MaskSpec build_mask_spec() const override;
};

class OperationExpression : public MaskExpression {
  public:
    int32_t operation;
    std::unique_ptr<MaskExpression> left;
    std::unique_ptr<MaskExpression> right;
    OperationExpression(int32_t operation_, std::unique_ptr<MaskExpression> left_,
                        std::unique_ptr<MaskExpression> right_);
    MaskSpec build_mask_spec() const override;
};

// Recursive descent over one text. Every rule either succeeds, leaving the cursor after what it
// read, or fails, leaving the cursor where it began.
//
// Parentheses may nest `max_nesting` deep and the node tree `max_mask_depth` deep; deeper texts
// fail like any other unreadable text. Numbers are read as C's strtod reads them in the "C"
// locale; a number that is not finite or too large for database units is not a number.
class MaskExpressionParser {
  public:
    static constexpr int max_nesting = 200;

    std::string text;
    size_t cursor = 0;
    const Technology* technology = nullptr;
    std::unique_ptr<MaskExpression> root;
    ErrorHandler error;

    // Fills `root`, or sets the error: "Failed parsing expression <text> at position N." (N the
    // 1-based position of the first character that could not be read), or an error naming an
    // unknown layer.
    void parse(const std::string& expression, const Technology* technology_);

    void skip_whitespace();
    bool match_char(char c);
    int64_t parse_unsigned();
    bool parse_number(double& value);
    std::unique_ptr<MaskExpression> parse_bounds();
    std::unique_ptr<MaskExpression> parse_layer_pair();
    std::unique_ptr<MaskExpression> parse_layer_name();
    std::unique_ptr<MaskExpression> parse_primary();
    std::unique_ptr<MaskExpression> parse_term();
    std::unique_ptr<MaskExpression> parse_unary();
    std::unique_ptr<MaskExpression> parse_product();
    std::unique_ptr<MaskExpression> parse_sum();
    std::unique_ptr<MaskExpression> parse_xor();
    std::unique_ptr<MaskExpression> parse_group();

  private:
    bool parse_pair(double& x, double& y);
    bool parse_dilation(double& value);
    bool minus_follows(size_t position) const;

    int nesting_ = 0;
};

// Parses `expression` and builds its mask into `mask`; false with the parser's error copied
// into `error` when the text is not a mask.
bool parse_mask(const std::string& expression, const Technology* technology, MaskSpec& mask, ErrorHandler& error);

}  // namespace velt

#pragma once

// Counts, for the scope's lifetime, one more handler of an object's signal on
// the stack. An owner that cleans up from inside such a handler defers the
// deletion of the sender, which goes on running once the handler returns.
class HandlerDepth final
{
public:
    explicit HandlerDepth(int &depth) : m_depth(depth) { ++m_depth; }
    ~HandlerDepth() { --m_depth; }
    HandlerDepth(const HandlerDepth &) = delete;
    HandlerDepth &operator=(const HandlerDepth &) = delete;

private:
    int &m_depth;
};

// The agent's program entry: everything happens in AgentMain.
#include "agent/agent_main.h"

int main(int argc, char** argv) { return norvane::AgentMain(argc, argv); }

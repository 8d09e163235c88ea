// patch engine

package org.example.shared;

/** A class that both a library and the game's server jar carry. */
public class Shared {}

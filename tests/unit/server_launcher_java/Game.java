package org.example.game;

/** A class only the game's server jar carries. */
public class Game {}

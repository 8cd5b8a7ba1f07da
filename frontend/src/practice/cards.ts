// The places the result view leaves for cards built with the vocabulary, translation and AI
// screens. Each card is recreated per checked attempt; a card left unfilled is simply absent.
import type { ReactNode } from 'react';
import type { Segment } from '../api/types';

// What the first check (`Practice.Submit`) answered.
export interface CheckedResult {
  attemptId: string;
  accuracy: number;
  suggestedGrade: number;
  dueAt: number;
  ops: unknown;
  // The Today session the attempt joined (null: none), and the learning day ("YYYY-MM-DD") it
  // counts on, as the program stored it.
  sessionId?: string | null;
  day?: string;
}

export interface ResultCardProps {
  segment: Segment;
  // The checked attempt the card belongs to.
  attemptId: string;
  // Puts the focus on the view's Continue, where a keyboard user goes on once a card's work is
  // done; absent outside a result view.
  toContinue?: () => void;
}

export const resultCards: {
  keepWords?: (p: ResultCardProps) => ReactNode;
  translation?: (p: ResultCardProps) => ReactNode;
  ai?: (p: ResultCardProps) => ReactNode;
} = {};
